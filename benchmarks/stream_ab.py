"""The native stream fed 20 ms blocks against do_sad on the whole signal, for
several builds, each in a process of its own (pybind11 lets one process hold
one build of korvanel_tools._native), the builds taking turns.

Each build folder holds both extensions (korvanel and _native; build them
with -DKORVANEL_BUILD_PYTHON=ON, targets korvanel and korvanel_tools_native),
or korvanel's extension beside a korvanel_tools package folder (with its
_native), as site-packages holds them: then korvanel_tools.Stream is timed
too. Within a process the streams and do_sad alternate on a minute of
examples/speech.wav, best of ten; the ratios printed are each stream's speed
over do_sad's, one line per run.

    python benchmarks/stream_ab.py BUILD... [--runs 8]
"""

from __future__ import annotations

import argparse
import importlib.util
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_benchmarks import espeak_speech  # noqa: E402

BLOCK = 320


def load(name: str, folder: Path) -> Any:
    module_spec = importlib.util.spec_from_file_location(name, next(folder.glob(f"{name}.cpython-*.so")))
    assert module_spec is not None and module_spec.loader is not None
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def measure(folder: Path) -> None:
    package = folder / "korvanel_tools"
    if package.is_dir():  # as site-packages holds them
        sys.path.insert(0, str(folder))
        import korvanel
        import korvanel_tools
        from korvanel_tools import _native as native
    else:
        korvanel, native = load("korvanel", folder), load("_native", folder)
    x = espeak_speech(60.0)
    blocks = [x[i : i + BLOCK] for i in range(0, x.size, BLOCK)]

    def wrapped() -> list[int]:
        stream = korvanel_tools.Stream()
        for block in blocks:
            stream.feed(block)
        stream.finish()
        return list(stream.do_sad)

    def stream() -> list[int]:
        detector = native.StreamDetector(native.AnalysisConfig(), False)
        for block in blocks:
            detector.feed_in_place(block)
        detector.finish()
        return list(detector.result)

    contenders = {"do_sad": lambda: korvanel.do_sad(x, x.size), "native stream": stream}
    if package.is_dir():
        contenders["Stream"] = wrapped
    assert all(run() == korvanel.do_sad(x, x.size) for run in contenders.values())
    best = dict.fromkeys(contenders, float("inf"))
    for _ in range(10):
        for name, run in contenders.items():
            start = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - start)
    ratios = ", ".join(f"{name} {best['do_sad'] / seconds:.3f}" for name, seconds in best.items() if name != "do_sad")
    print(f"{folder}: do_sad {best['do_sad'] * 1e3:.1f} ms; speed / do_sad speed: {ratios}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", type=Path)
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--one", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        measure(args.builds[0])
        return
    for _ in range(args.runs):
        for folder in args.builds:
            subprocess.run([sys.executable, __file__, "--one", str(folder)], check=True)


if __name__ == "__main__":
    main()
