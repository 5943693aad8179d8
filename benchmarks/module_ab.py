"""do_sad of several builds of the korvanel module side by side in one process.

Each argument is a built korvanel extension (the .so file, or a build folder
holding one). Every build must give the first one's results; then, round by
round in turn, each is timed on: one call on a minute of audio against 60
calls on its one-second pieces (the cost of what every call builds before
its first frame), and single calls on digital silence, examples/speech.wav,
espeak-ng sentences with pauses (when espeak-ng is installed), speech-like
and noisy audio. Best of the rounds; ratios to the first build.

    python benchmarks/module_ab.py OLD_BUILD NEW_BUILD [--rounds 7]

Build one with, for instance:
    cmake -S . -B /tmp/new -G Ninja -DKORVANEL_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(which python) \\
      -Dpybind11_DIR=$(python -m pybind11 --cmakedir) && ninja -C /tmp/new korvanel
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from energy_bound_share import material  # noqa: E402
from run_benchmarks import RATE, espeak_speech, noisy, silent, speech_like, table, tile  # noqa: E402


def load(path: Path) -> Any:
    """The extension at path, as a module of its own (korvanel registers no
    types, so several builds can live in one process)."""
    if path.is_dir():
        path = next(path.glob("korvanel.cpython-*.so"))
    module_spec = importlib.util.spec_from_file_location("korvanel", path)
    assert module_spec is not None and module_spec.loader is not None
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    sys.modules.pop("korvanel", None)
    return module


def signals() -> dict[str, np.ndarray]:
    out = {"digital silence": silent(60.0), "examples/speech.wav, repeated": espeak_speech(60.0)}
    spoken = material().get("espeak-ng en/de/fr, 1 s pauses")
    if spoken is not None:
        out["espeak-ng sentences, 1 s pauses, repeated"] = tile(spoken, 60.0)
    out["speech-like"] = speech_like(60.0)
    out["noisy"] = noisy(60.0)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", type=Path)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    modules = [load(path) for path in args.builds]
    audio = signals()
    minute = audio["examples/speech.wav, repeated"]
    pieces = [minute[i : i + RATE].copy() for i in range(0, minute.size, RATE)]
    work: dict[str, Any] = {
        "one call on a minute": lambda m: m.do_sad(minute, minute.size),
        "60 calls of a second": lambda m: [m.do_sad(p, p.size) for p in pieces],
    }
    for name, x in audio.items():
        work[name] = lambda m, x=x: m.do_sad(x, x.size)
    for name, run in work.items():
        for module in modules[1:]:
            assert run(module) == run(modules[0]), f"{name}: a build gives other results than the first"
    best = {(name, i): float("inf") for name in work for i in range(len(modules))}
    for _ in range(args.rounds):
        for name, run in work.items():
            for i, module in enumerate(modules):
                start = time.perf_counter()
                run(module)
                best[name, i] = min(best[name, i], time.perf_counter() - start)
    headers = ["work (60 s of audio)"] + [f"{p.name} ms" for p in args.builds] + [
        f"{p.name} / {args.builds[0].name}" for p in args.builds[1:]]
    rows = [[name] + [f"{best[name, i] * 1e3:.1f}" for i in range(len(modules))]
            + [f"{best[name, i] / best[name, 0]:.3f}" for i in range(1, len(modules))] for name in work]
    rows.append(["60 calls of a second / one call on a minute"]
                + [f"{best['60 calls of a second', i] / best['one call on a minute', i]:.3f}"
                   for i in range(len(modules))] + [""] * (len(modules) - 1))
    print(table(headers, rows))


if __name__ == "__main__":
    main()
