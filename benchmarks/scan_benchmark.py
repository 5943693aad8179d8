"""`korvanel scan` on a local Dask cluster against the command's own worker pool.

Writes a corpus of many short files and a few long ones (16 kHz 16-bit WAV
made from the bundled speech with a little noise), then times, for 1, 2, 4
and 8 workers, side by side and interleaved:

    pool     korvanel -j N --format json DIR > /dev/null   (the command's worker pool)
    scan     korvanel scan DIR --out NEW --workers N       (a LocalCluster of N processes started for the run)
    running  korvanel scan DIR --out NEW --scheduler ADDR  (a LocalCluster of N processes already running,
                                                            as on a cluster that serves many runs)
    ceiling  N x korvanel -j 1 --format json PART          (N processes started together, each on an Nth
                                                            of the audio, the largest files spread first:
                                                            this machine's N cores, no engine)

All are whole commands, start-up included (for scan that is Dask's import,
the cluster's start and the Parquet writes; for running, Dask's import and
the Parquet writes). Reported: files/s, x real time, each engine's overhead
over the pool (time / pool time - 1) and the scaling efficiency from 1 to N
workers (T1 / (N * TN), T1 the pool's). The ceiling's efficiency is the most
any engine can reach on this machine; each engine's share of it (ceiling
time / its time) and its seconds over it stand beside. Two more figures feed an estimate for
large clusters: the scheduler's rate for empty tasks, and how fast FLAC
decodes.

    python benchmarks/scan_benchmark.py [--quick] [--rounds R] [--json out.json]
    python benchmarks/scan_benchmark.py --short-files 0 --long-files 144   # 24 h of 10-minute files

Needs the cluster extra (dask[distributed], pyarrow, soundfile).
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from collections.abc import Iterator
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cpu_steal import Steal

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "speech.wav"
COMMAND = Path(sys.executable).parent / "korvanel"
RATE = 16000
WORKER_COUNTS = (1, 2, 4, 8)


def speech(seconds: float, seed: int) -> np.ndarray:
    """The bundled speech repeated to length from a random offset, with noise."""
    with wave.open(str(EXAMPLE), "rb") as wav:
        pcm = np.frombuffer(wav.readframes(wav.getnframes()), "<i2").astype(np.float64)
    rng = np.random.default_rng(seed)
    count = int(seconds * RATE)
    start = int(rng.integers(pcm.size))
    tiled = np.resize(np.roll(pcm, -start), count)
    noisy = tiled * rng.uniform(0.5, 1.0) + rng.normal(0, 30, count)
    return np.clip(np.rint(noisy), -32768, 32767).astype("<i2")


def write_corpus(folder: Path, short: int, short_seconds: float, long: int, long_seconds: float) -> float:
    """Writes the files; returns their total duration in seconds."""
    (folder / "short").mkdir(parents=True)
    (folder / "long").mkdir()
    jobs = [(folder / "short" / f"s{n:05d}.wav", short_seconds, n) for n in range(short)]
    jobs += [(folder / "long" / f"l{n:03d}.wav", long_seconds, 100_000 + n) for n in range(long)]
    for path, seconds, seed in jobs:
        with wave.open(str(path), "wb") as wav:
            wav.setnchannels(1)
            wav.setsampwidth(2)
            wav.setframerate(RATE)
            wav.writeframes(speech(seconds, seed).tobytes())
    return short * short_seconds + long * long_seconds


def timed(*commands: list[str]) -> float:
    """Wall time of the commands started together, until the last one ends."""
    environment = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    started = time.perf_counter()
    running = [
        subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment)
        for command in commands
    ]
    for process in running:
        if process.wait() != 0:
            raise subprocess.CalledProcessError(process.returncode, process.args)
    return time.perf_counter() - started


def split_evenly(paths: list[Path], parts: int) -> list[list[str]]:
    """The files in `parts` lists of about equal size, each file (the largest
    first) to the list that holds the least so far."""
    lists: list[list[str]] = [[] for _ in range(parts)]
    held = [0] * parts
    for path in sorted(paths, key=lambda path: -path.stat().st_size):
        emptiest = held.index(min(held))
        lists[emptiest].append(str(path))
        held[emptiest] += path.stat().st_size
    return lists


@contextlib.contextmanager
def running_cluster(workers: int) -> Iterator[str]:
    """The address of a local cluster of `workers` processes, each of which
    has already imported the analysis (as after a first run)."""
    from distributed import Client

    from korvanel_tools.corpus.engine import local_cluster

    with local_cluster(workers) as cluster, Client(cluster, set_as_default=False) as client:
        client.run(importlib.import_module, "korvanel_tools.corpus.tasks")
        yield cluster.scheduler_address


def engine_task_rate(tasks: int = 5000) -> float:
    """Empty tasks per second through the scheduler of a 4-worker local cluster."""
    from korvanel_tools.corpus.engine import local_client

    with local_client(4) as client:
        client.gather(client.map(int, range(100), pure=False))  # warm up
        started = time.perf_counter()
        futures = client.map(int, range(tasks), pure=False)
        client.gather(futures)
        return tasks / (time.perf_counter() - started)


def flac_decode_x_real_time(folder: Path) -> float:
    import soundfile

    path = folder / "decode.flac"
    soundfile.write(path, speech(600, 7), RATE, subtype="PCM_16")
    best = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        soundfile.read(path, dtype="int16")
        best = min(best, time.perf_counter() - started)
    path.unlink()
    return 600 / best


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help="a quarter of the corpus, one round")
    parser.add_argument("--rounds", type=int, default=2, help="rounds per figure; the minimum counts")
    parser.add_argument("--short-files", type=int, default=2000)
    parser.add_argument("--short-seconds", type=float, default=8.0)
    parser.add_argument("--long-files", type=int, default=20)
    parser.add_argument("--long-seconds", type=float, default=600.0)
    parser.add_argument("--dir", type=Path, help="where to write the corpus (default: a temporary folder)")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    parser.add_argument(
        "--workers", type=int, nargs="+", default=list(WORKER_COUNTS), help="worker counts (efficiency needs 1)"
    )
    args = parser.parse_args()
    short, long = args.short_files, args.long_files
    if args.quick:
        short, long = short // 4, max(long // 4, 1)
    rounds = 1 if args.quick else args.rounds
    work = Path(tempfile.mkdtemp(prefix="korvanel-scan-bench-", dir=args.dir))
    try:
        corpus = work / "corpus"
        audio = write_corpus(corpus, short, args.short_seconds, long, args.long_seconds)
        files = short + long
        print(
            f"corpus: {short} files of {args.short_seconds:g} s, {long} of {args.long_seconds:g} s "
            f"({audio / 3600:.2f} h); {os.cpu_count()} cores; best of {rounds}",
            flush=True,
        )
        paths = sorted(corpus.rglob("*.wav"))
        engines = ("pool", "scan", "running", "ceiling")
        times: dict[str, dict[int, float]] = {engine: {} for engine in engines}
        for workers in args.workers:
            with Steal() as steal, running_cluster(workers) as address:
                for round_number in range(rounds):
                    scan = [str(COMMAND), "scan", str(corpus), "--out"]
                    out = str(work / f"out-{workers}-{round_number}")
                    runs = {
                        "pool": [[str(COMMAND), "-j", str(workers), "--format", "json", str(corpus)]],
                        "scan": [[*scan, f"{out}-own", "--workers", str(workers)]],
                        "running": [[*scan, f"{out}-running", "--scheduler", address]],
                        "ceiling": [
                            [str(COMMAND), "-j", "1", "--format", "json", *part]
                            for part in split_evenly(paths, workers)
                        ],
                    }
                    for engine, commands in runs.items():
                        taken = timed(*commands)
                        times[engine][workers] = min(times[engine].get(workers, float("inf")), taken)
                    for written in work.glob("out-*"):
                        shutil.rmtree(written)
            shown = "   ".join(f"{engine} {times[engine][workers]:7.2f} s" for engine in engines)
            print(f"  {workers} workers: {shown}   {steal.report()}", flush=True)
        rows = []
        print(
            f"\n{'workers':>7} {'engine':>7} {'seconds':>8} {'files/s':>8} {'x real time':>11} "
            f"{'efficiency':>10} {'overhead':>9} {'of ceiling':>10} {'over ceiling':>12}"
        )
        pool, ceiling = times["pool"], times["ceiling"]
        for workers in args.workers:
            for engine in engines:
                seconds = times[engine][workers]
                efficiency = pool[1] / (workers * seconds) if 1 in pool else float("nan")
                overhead = seconds / pool[workers] - 1
                rows.append(
                    {
                        "workers": workers,
                        "engine": engine,
                        "seconds": seconds,
                        "files_per_second": files / seconds,
                        "x_real_time": audio / seconds,
                        "efficiency": efficiency,
                        "overhead": overhead if engine != "pool" else None,
                        "of_ceiling": ceiling[workers] / seconds,
                    }
                )
                shown = f"{overhead:+8.1%}" if engine != "pool" else ""
                print(
                    f"{workers:>7} {engine:>7} {seconds:8.2f} {files / seconds:8.1f} {audio / seconds:11.0f} "
                    f"{efficiency:10.2f} {shown:>9} {ceiling[workers] / seconds:10.2f} "
                    f"{seconds - ceiling[workers]:+11.2f}s"
                )
        task_rate = engine_task_rate()
        decode = flac_decode_x_real_time(work)
        print(
            f"\nscheduler: {task_rate:.0f} empty tasks/s (4 local workers); "
            f"FLAC decoding alone: {decode:.0f}x real time on one core"
        )
        if args.json:
            args.json.write_text(
                json.dumps(
                    {
                        "files": files,
                        "audio_seconds": audio,
                        "rows": rows,
                        "task_rate": task_rate,
                        "flac_decode_x_real_time": decode,
                    },
                    indent=2,
                )
            )
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
