"""Speed and memory of korvanel.do_sad, plain path against fast path.

Reports, for speech-like, silent and noisy audio of 10 s to 60 min:
x-real-time and microseconds per frame of both detection paths (measured
side by side in one run), the cost of each stage per frame, every kernel
build this processor can run side by side (forced one after another in one
run: speed, front end and scoring per frame, and how close the front end
comes to its arithmetic bound), the time to
convert the input (list, numpy int16, array.array('h')), and the peak memory
of a call beyond its input. Where the `bench` extra is installed it also runs
peer detectors (webrtcvad; silero-vad's bundled ONNX model on onnxruntime,
one thread) on the same audio.

The plain path is reached through korvanel_bench, a benchmark-only module
built from the same core (this script builds it into build/bench when it is
missing); korvanel itself is used as installed.

    python benchmarks/run_benchmarks.py [--quick] [--json out.json]

Everything runs on one core; the figures are minimums over repeats.
"""

from __future__ import annotations

import argparse
import importlib
import array
import json
import os
import platform
import subprocess
import sys
import time
import wave
from pathlib import Path
from typing import Any, Callable

# numpy's BLAS threads would keep spinning beside the measured core.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import korvanel  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
RATE = 16000
HOP = 128


# ---------------------------------------------------------------- signals


def speech_like(seconds: float, seed: int = 1) -> np.ndarray:
    """Syllables of a harmonic complex with a gliding fundamental (voiced,
    with a speech-like pitch track), short gaps and a low noise floor: audio
    in which nearly every frame is loud and most are voiced."""
    rng = np.random.default_rng(seed)
    block = 20 * RATE  # built once, then repeated
    t = np.arange(block) / RATE
    f0 = 140.0 + 35.0 * np.sin(2 * np.pi * 1.7 * t) + 10.0 * np.sin(2 * np.pi * 0.31 * t)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    wave_ = np.zeros(block)
    for h in range(1, 40):
        wave_ += np.where(h * f0 < 4000, np.sin(h * phase) / h, 0.0)
    period = 0.38
    pos = np.mod(t, period)
    envelope = np.sqrt(np.clip(np.sin(np.pi * np.minimum(pos, 0.3) / 0.3), 0.0, None))
    audio = 5000.0 * envelope * wave_ / np.max(np.abs(wave_)) + rng.normal(0.0, 30.0, block)
    return tile(np.clip(np.round(audio), -32768, 32767).astype(np.int16), seconds)


def espeak_speech(seconds: float) -> np.ndarray:
    """examples/speech.wav (espeak-ng speech with silence around it), repeated."""
    with wave.open(str(ROOT / "examples" / "speech.wav"), "rb") as wav:
        pcm = np.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2").astype(np.int16)
    return tile(pcm, seconds)


def silent(seconds: float) -> np.ndarray:
    return np.zeros(int(seconds * RATE), dtype=np.int16)


def noisy(seconds: float, seed: int = 2) -> np.ndarray:
    """Loud white noise: every frame reaches the energy threshold and is
    scored, none is voiced."""
    rng = np.random.default_rng(seed)
    return rng.integers(-8000, 8001, int(seconds * RATE), dtype=np.int16)


def tile(block: np.ndarray, seconds: float) -> np.ndarray:
    n = int(seconds * RATE)
    return np.resize(block, n).astype(np.int16)


SIGNALS: dict[str, Callable[[float], np.ndarray]] = {
    "speech-like": speech_like,
    "speech (espeak)": espeak_speech,
    "silent": silent,
    "noisy": noisy,
}


# ---------------------------------------------------------------- helpers


def bench_module() -> Any:
    """korvanel_bench from build/bench (under KORVANEL_BUILD_DIR when set), configured there when missing and
    always brought up to date with the sources first (a no-op when nothing
    changed), so that the kernels measured are the checkout's."""
    build = Path(os.environ.get("KORVANEL_BUILD_DIR", ROOT / "build")) / "bench"
    cmake = [sys.executable, "-m", "cmake"] if _has_module("cmake") else ["cmake"]
    if not (build / "CMakeCache.txt").exists():
        import pybind11

        subprocess.run(
            [*cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", "-DKORVANEL_BUILD_BENCHMARKS=ON",
             f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
            check=True, stdout=subprocess.DEVNULL,
        )
    subprocess.run([*cmake, "--build", str(build), "--target", "korvanel_bench", "-j", "4"], check=True,
                   stdout=subprocess.DEVNULL)
    importlib.invalidate_caches()
    sys.path.insert(0, str(build))
    import korvanel_bench  # type: ignore[import-not-found]

    return korvanel_bench


def _has_module(name: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(name) is not None


def best_seconds(run: Callable[[], object], repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def frames_of(samples: np.ndarray) -> int:
    return max(0, (samples.size + HOP - 1) // HOP)


def machine() -> dict[str, Any]:
    model = platform.processor()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"cpu": model, "cores": os.cpu_count(), "python": platform.python_version(), "system": platform.platform()}


def fmt_duration(seconds: float) -> str:
    return f"{seconds / 60:g} min" if seconds >= 60 else f"{seconds:g} s"


def table(headers: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]
    line = "| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |"
    rule = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    body = ["| " + " | ".join(c.rjust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    return "\n".join([line, rule, *body])


# ---------------------------------------------------------------- measurements


def detection_speed(bench: Any, durations: list[float]) -> list[dict[str, Any]]:
    results = []
    for name, make in SIGNALS.items():
        for seconds in durations:
            samples = make(seconds)
            repeats = 3 if seconds <= 60 else 1
            expected = korvanel.do_sad(samples, samples.size)
            row: dict[str, Any] = {"signal": name, "seconds": seconds, "frames": frames_of(samples)}
            for path in ("plain", "fast"):
                assert bench.detect(samples, samples.size, path) == expected, (name, seconds, path)
                elapsed = best_seconds(lambda p=path: bench.detect(samples, samples.size, p), repeats)
                row[path] = {"seconds": elapsed, "x_realtime": seconds / elapsed,
                             "us_per_frame": elapsed * 1e6 / row["frames"]}
            row["installed_module_seconds"] = best_seconds(lambda: korvanel.do_sad(samples, samples.size), repeats)
            row["speedup"] = row["plain"]["seconds"] / row["fast"]["seconds"]
            row["result"] = expected
            results.append(row)
            print(f"  {name:16} {fmt_duration(seconds):>7}: plain {row['plain']['x_realtime']:7.0f}x, "
                  f"fast {row['fast']['x_realtime']:7.0f}x ({row['speedup']:.1f}x faster)", file=sys.stderr)
    return results


def stage_costs(bench: Any, seconds: float) -> list[dict[str, Any]]:
    results = []
    for name, make in SIGNALS.items():
        samples = make(seconds)
        for path in ("plain", "fast"):
            best: dict[str, Any] | None = None
            for _ in range(3):
                t = bench.stage_seconds(samples, samples.size, path)
                if best is None or t["total"] < best["total"]:
                    best = t
            assert best is not None
            frames, scored = best["frames"], best["scored"]
            segmentation = max(0.0, best["total"] - best["front_end"] - best["scoring"])
            results.append({
                "signal": name, "path": path, "frames": frames, "scored": scored,
                "front_end_us_per_frame": best["front_end"] * 1e6 / frames,
                "scoring_us_per_scored_frame": best["scoring"] * 1e6 / max(scored, 1),
                "segmentation_us_per_frame": segmentation * 1e6 / frames,
            })
    return results


def front_end_operations(half: int = 1024) -> dict[str, int]:
    """Additions, multiplications and square roots of one frame in the
    shared-column front end with four-point groups (spectral/batch_kernel.h),
    counted by kind of butterfly: full (4 adds, a complex product of 4
    multiplies and 2 adds), unit twiddle (4 adds), real input (2 adds, 2
    multiplies). The AVX-512 layout (eight-point groups, which skip no unit
    twiddles) does about 2% more."""
    n = 2 * half
    q = n // 16  # column hop; blocks of q points after the column stages
    full, unit, real = {"add": 6, "mul": 4}, {"add": 4, "mul": 0}, {"add": 2, "mul": 2}
    counts = {"add": 0, "mul": 0}

    def add(kind: dict[str, int], times: int) -> None:
        for op in counts:
            counts[op] += kind[op] * times

    # A column: the window (16 multiplies), then four stages in registers.
    add({"add": 0, "mul": 16}, q)
    add(real, q * (8 + 4 + 2 + 1))
    add(full, q * (4 + 6 + 7))
    c = q // 2
    while c >= 4:  # stage pairs (c, c/2) of the 16 blocks: k = 0 has three unit butterflies
        groups, first = q // 4, q // (2 * c)
        add(unit, 16 * first * 3)
        add(full, 16 * (first + (groups - first) * 4))
        c //= 4
    if c == 1:  # last stage: sums only, two adds per bin
        add({"add": 2, "mul": 0}, 16 * q // 2)
    else:
        add(unit, 16 * q // 4)
        add(full, 16 * q // 4)
        add({"add": 4, "mul": 0}, 16 * q // 4)
    add({"add": 1, "mul": 2}, half)  # magnitudes: re * re + im * im
    add({"add": 1, "mul": 1}, half - 1)  # the squared norm over bins 1..n-1
    return {**counts, "sqrt": half}


def front_end_stores(half: int = 1024) -> int:
    """Doubles one frame's front end stores with four-point groups
    (spectral/batch_kernel.h): the sample columns (24 rows of q a batch of
    eight frames), every point (two doubles) once per pass of the column
    stages' two halves, of the blocks' single stage when their stage count
    is odd and of each stage pair, then the magnitudes."""
    n = 2 * half
    q = n // 16
    passes = 2
    c = q // 2
    if c >= 4 and c.bit_length() % 2 == 1:
        passes, c = passes + 1, c // 2
    while c >= 4:
        passes, c = passes + 1, c // 4
    return 24 * q // 8 + passes * 2 * n + half


def bound_seconds(operations: dict[str, int], rates: dict[str, float]) -> float:
    """One frame's arithmetic bound: the busiest of the add pipes, the
    multiply pipes, both together (where they share pipes) and the
    square-root unit, which works beside them."""
    return max(operations["add"] / rates["add"], operations["mul"] / rates["mul"],
               (operations["add"] + operations["mul"]) / rates["mixed"], operations["sqrt"] / rates["sqrt"])


def store_bound_seconds(operations: dict[str, int], rates: dict[str, float]) -> float:
    """The bound with the front end's stores counted where the core takes
    them: each stored double as one operation at the measured rate of
    additions mixed with stores (the same as "add" where stores pass their
    data through an add pipe, as on this core's first-Zen design)."""
    shared = (operations["add"] + operations["stores"]) / rates["add_store"]
    return max(bound_seconds(operations, rates), shared)


def kernel_comparison(bench: Any, seconds: float, rounds: int) -> dict[str, Any]:
    """Every kernel build, forced one after another, on the same audio; the
    rounds interleave the builds so that they share the machine's state.
    The core's peak rates are measured in the same run, for each build's
    width."""
    names = list(bench.available_kernel_isas())
    signals = {name: SIGNALS[name](seconds) for name in ("speech (espeak)", "speech-like")}
    expected = {name: korvanel.do_sad(samples, samples.size) for name, samples in signals.items()}
    best: dict[tuple[str, str], float] = {}
    stages: dict[str, dict[str, Any]] = {}
    for _ in range(rounds):
        for kernel in names:
            bench.set_kernel_isa(kernel)
            for signal, samples in signals.items():
                assert bench.detect(samples, samples.size, "fast") == expected[signal], (kernel, signal)
                elapsed = best_seconds(lambda s=samples: bench.detect(s, s.size, "fast"), 1)
                best[kernel, signal] = min(best.get((kernel, signal), float("inf")), elapsed)
            t = bench.stage_seconds(signals["speech (espeak)"], signals["speech (espeak)"].size, "fast")
            if kernel not in stages or t["front_end"] + t["scoring"] < stages[kernel]["front_end"] + stages[kernel]["scoring"]:
                stages[kernel] = t
    operations = {**front_end_operations(), "stores": front_end_stores()}
    rows = []
    for kernel in names:
        t = stages[kernel]
        front_end_us = t["front_end"] * 1e6 / t["frames"]
        detection_us = best[kernel, "speech (espeak)"] * 1e6 / t["frames"]
        rates = bench.peak_rates(kernel)
        bound_us = bound_seconds(operations, rates) * 1e6
        store_bound_us = store_bound_seconds(operations, rates) * 1e6
        rows.append({
            "kernel": kernel,
            "x_realtime": {signal: seconds / best[kernel, signal] for signal in signals},
            "front_end_us_per_frame": front_end_us,
            "detection_us_per_frame": detection_us,
            "scoring_us_per_scored_frame": t["scoring"] * 1e6 / max(t["scored"], 1),
            "peak_rates_g": {op: rate / 1e9 for op, rate in rates.items()},
            "bound_us_per_frame": bound_us,
            "front_end_of_bound": bound_us / front_end_us,
            "detection_of_bound": bound_us / detection_us,
            "store_bound_us_per_frame": store_bound_us,
            "front_end_of_store_bound": store_bound_us / front_end_us,
            "detection_of_store_bound": store_bound_us / detection_us,
        })
    bench.set_kernel_isa(names[-1])
    return {"seconds": seconds, "front_end_operations": operations, "signals": list(signals), "rows": rows}


def conversion_times(durations: list[float]) -> list[dict[str, Any]]:
    results = []
    for seconds in durations:
        samples = speech_like(seconds)
        inputs = {"list": samples.tolist(), "numpy int16": samples, "array('h')": array.array("h", samples.tobytes())}
        for kind, obj in inputs.items():
            # A limit of 0 analyses nothing: the call is the conversion alone.
            elapsed = best_seconds(lambda o=obj: korvanel.do_sad(o, 0), 3)
            results.append({"seconds": seconds, "input": kind, "ms": elapsed * 1e3,
                            "ns_per_sample": elapsed * 1e9 / samples.size})
    return results


PEAK_PROBE = """
import sys
import numpy as np
import korvanel

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])

samples = np.load(sys.argv[1])
korvanel.do_sad(samples[:32000], 32000)  # first-call allocations out of the way
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # resets the peak resident set (VmHWM) to the current one
before = status("VmRSS:")
korvanel.do_sad(samples, samples.size)
print((status("VmHWM:") - before) / 1024.0)
"""


def peak_memory(durations: list[float]) -> list[dict[str, Any]]:
    """Growth of the peak resident set during one call (Linux: the peak is
    reset just before the call), in a fresh process per case holding the
    input (numpy int16, read in place)."""
    import tempfile

    results = []
    for signal in ("speech-like", "noisy"):
        for seconds in durations:
            with tempfile.TemporaryDirectory() as folder:
                path = Path(folder) / "samples.npy"
                np.save(path, SIGNALS[signal](seconds))
                out = subprocess.run([sys.executable, "-c", PEAK_PROBE, str(path)], check=True,
                                     capture_output=True, text=True)
            results.append({"signal": signal, "seconds": seconds, "input_mb": seconds * RATE * 2 / 2**20,
                            "peak_beyond_input_mb": float(out.stdout.strip())})
    return results


def peers(seconds: float) -> list[dict[str, Any]]:
    results: list[dict[str, Any]] = []
    samples = speech_like(seconds)
    try:
        import webrtcvad  # type: ignore[import-not-found]

        vad = webrtcvad.Vad(3)
        frame = 480  # 30 ms
        pcm = samples.astype("<i2").tobytes()
        chunks = [pcm[i * 2 : (i + frame) * 2] for i in range(0, samples.size - frame + 1, frame)]
        elapsed = best_seconds(lambda: [vad.is_speech(c, RATE) for c in chunks], 3)
        results.append({"peer": "webrtcvad (mode 3, 30 ms frames)", "x_realtime": seconds / elapsed})
    except ImportError:
        results.append({"peer": "webrtcvad", "skipped": "webrtcvad-wheels not installed"})
    try:
        results.append(silero_onnx(samples, seconds))
    except ImportError as missing:
        results.append({"peer": "silero-vad (ONNX)", "skipped": f"not installed: {missing.name}"})
    results.append({"peer": "korvanel.do_sad", "x_realtime": seconds / best_seconds(
        lambda: korvanel.do_sad(samples, samples.size), 3)})
    return results


def silero_onnx(samples: np.ndarray, seconds: float) -> dict[str, Any]:
    """silero-vad's bundled 16 kHz model run directly on onnxruntime, 512-sample
    chunks with the model's 64-sample context, one thread."""
    import importlib.util

    import onnxruntime  # type: ignore[import-not-found]

    package = importlib.util.find_spec("silero_vad")
    if package is None or package.submodule_search_locations is None:
        raise ImportError(name="silero_vad")
    model = Path(next(iter(package.submodule_search_locations))) / "data" / "silero_vad.onnx"
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = onnxruntime.InferenceSession(str(model), options, providers=["CPUExecutionProvider"])
    audio = samples.astype(np.float32) / 32768.0
    chunk, context_size = 512, 64

    def run() -> None:
        state = np.zeros((2, 1, 128), dtype=np.float32)
        context = np.zeros((1, context_size), dtype=np.float32)
        sr = np.array(RATE, dtype=np.int64)
        for start in range(0, audio.size - chunk + 1, chunk):
            x = np.concatenate([context, audio[None, start : start + chunk]], axis=1)
            _, state = session.run(None, {"input": x, "state": state, "sr": sr})
            context = x[:, -context_size:]

    elapsed = best_seconds(run, 1)
    return {"peer": "silero-vad (ONNX, 1 thread)", "x_realtime": seconds / elapsed}


# ---------------------------------------------------------------- report


def report_kernels(data: dict[str, Any]) -> str:
    k = data["kernels"]
    ops = k["front_end_operations"]
    out = [f"Kernel builds side by side ({fmt_duration(k['seconds'])} of audio; front end, scoring and whole detection "
           f"per frame of the espeak speech). Front end per frame: {ops['add']:,} additions, {ops['mul']:,} "
           f"multiplications, {ops['sqrt']:,} square roots, {ops['stores']:,} doubles stored. Peak rates in G/s "
           "measured on this core at each build's width; the bound is the busiest of the add pipes, the multiply "
           "pipes, both together and the square-root unit; 'of bound' is the bound over the measured time per "
           "frame; the store bound adds the stores, each stored double at the rate of additions mixed with "
           "stores ('add+st'):", ""]
    out.append(table(
        ["kernel", *[f"{signal} x-RT" for signal in k["signals"]], "front end us/frame", "do_sad us/frame",
         "scoring us/scored frame", "add", "mul", "mixed", "add+st", "sqrt", "bound us/frame", "front end of bound",
         "do_sad of bound", "store bound us/frame", "front end of store bound", "do_sad of store bound"],
        [[r["kernel"], *[f"{r['x_realtime'][signal]:.0f}" for signal in k["signals"]],
          f"{r['front_end_us_per_frame']:.2f}", f"{r['detection_us_per_frame']:.2f}",
          f"{r['scoring_us_per_scored_frame']:.2f}",
          *[f"{r['peak_rates_g'][op]:.2f}" for op in ("add", "mul", "mixed", "add_store", "sqrt")],
          f"{r['bound_us_per_frame']:.2f}", f"{100 * r['front_end_of_bound']:.0f}%",
          f"{100 * r['detection_of_bound']:.0f}%", f"{r['store_bound_us_per_frame']:.2f}",
          f"{100 * r['front_end_of_store_bound']:.0f}%", f"{100 * r['detection_of_store_bound']:.0f}%"]
         for r in k["rows"]]))
    return "\n".join(out)


def report(data: dict[str, Any]) -> str:
    m = data["machine"]
    out = [f"Machine: {m['cpu']}, {m['cores']} logical cores, Python {m['python']}; "
           f"fast-path kernels: {data['kernel_isa']}; one core, best of repeats.", ""]
    out.append(table(
        ["audio", "length", "plain x-RT", "plain us/frame", "fast x-RT", "fast us/frame", "speed-up"],
        [[r["signal"], fmt_duration(r["seconds"]), f"{r['plain']['x_realtime']:.0f}",
          f"{r['plain']['us_per_frame']:.2f}", f"{r['fast']['x_realtime']:.0f}", f"{r['fast']['us_per_frame']:.2f}",
          f"{r['speedup']:.1f}x"] for r in data["detection"]]))
    out += ["", f"Per-frame cost of each stage ({fmt_duration(data['stage_seconds'])} of audio):", ""]
    out.append(table(
        ["audio", "path", "front end us/frame", "scoring us/scored frame", "scored frames", "segmentation us/frame"],
        [[r["signal"], r["path"], f"{r['front_end_us_per_frame']:.2f}", f"{r['scoring_us_per_scored_frame']:.2f}",
          f"{100 * r['scored'] / r['frames']:.0f}%", f"{r['segmentation_us_per_frame']:.3f}"]
         for r in data["stages"]]))
    out += ["", report_kernels(data)]
    out += ["", "Input conversion (do_sad with limit 0):", ""]
    out.append(table(["length", "input", "ms", "ns/sample"],
                     [[fmt_duration(r["seconds"]), r["input"], f"{r['ms']:.2f}", f"{r['ns_per_sample']:.2f}"]
                      for r in data["conversion"]]))
    out += ["", "Peak memory of one call beyond its input (numpy int16 input):", ""]
    out.append(table(["audio", "length", "input MB", "peak beyond input MB"],
                     [[r["signal"], fmt_duration(r["seconds"]), f"{r['input_mb']:.1f}",
                       f"{r['peak_beyond_input_mb']:.1f}"] for r in data["memory"]]))
    out += ["", f"Peers on {fmt_duration(data['peer_seconds'])} of speech-like audio:", ""]
    out.append(table(["detector", "x-RT"], [[r["peer"], f"{r['x_realtime']:.0f}" if "x_realtime" in r
                                            else f"skipped ({r['skipped']})"] for r in data["peers"]]))
    return "\n".join(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10 s and 60 s only")
    parser.add_argument("--kernels-only", action="store_true", help="only the kernel builds side by side")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args()
    bench = bench_module()
    durations = [10.0, 60.0] if args.quick else [10.0, 60.0, 600.0, 3600.0]
    data: dict[str, Any] = {"machine": machine(), "kernel_isa": bench.kernel_isa()}
    if args.kernels_only:
        data["kernels"] = kernel_comparison(bench, 60.0, 3 if args.quick else 7)
        print(report_kernels(data))
        return
    print("detection speed ...", file=sys.stderr)
    data["detection"] = detection_speed(bench, durations)
    data["stage_seconds"] = 60.0
    print("stage costs ...", file=sys.stderr)
    data["stages"] = stage_costs(bench, 60.0)
    print("kernel builds ...", file=sys.stderr)
    data["kernels"] = kernel_comparison(bench, 60.0, 3 if args.quick else 7)
    print("input conversion ...", file=sys.stderr)
    data["conversion"] = conversion_times([60.0] if args.quick else [60.0, 600.0])
    print("peak memory ...", file=sys.stderr)
    data["memory"] = peak_memory([60.0] if args.quick else [60.0, 600.0, 3600.0])
    data["peer_seconds"] = 60.0
    print("peers ...", file=sys.stderr)
    data["peers"] = peers(60.0)
    print(report(data))
    if args.json:
        args.json.write_text(json.dumps(data, indent=2) + "\n")


if __name__ == "__main__":
    main()
