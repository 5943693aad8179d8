"""The `korvanel` command's own costs, measured side by side in one run.

    python benchmarks/command.py [--rounds 5] [--files 1000] [--seconds 3] [--long-minutes 10]

Builds its inputs from examples/speech.wav in a temporary folder, then times,
interleaving the contenders round by round and keeping each one's fastest
round (the machine's other load only ever adds time):

1. one 16 kHz mono WAV: `korvanel -f json FILE` against an interpreter that
   reads the same samples with `wave` and calls `korvanel.do_sad` on them
   (the least any command can do); the goal is at most 1.3x;
2. many short files: `korvanel -f json FOLDER` at -j 1, 2, 4, 8, all cores
   and the default job count; the goals are -j 8 at least 6x faster than
   -j 1 and the default never slower than the best fixed count;
3. start-up: `korvanel --version`, goal under 0.25 s, beside a bare
   interpreter.

Every figure is wall time of a whole process, as a user waits for it.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "speech.wav"
COMMAND = Path(sys.executable).parent / "korvanel"
RATE = 16000
DO_SAD_ALONE = (
    "import sys, wave, numpy, korvanel\n"
    "with wave.open(sys.argv[1], 'rb') as w:\n"
    "    s = numpy.frombuffer(w.readframes(w.getnframes()), '<i2')\n"
    "print(korvanel.do_sad(s, s.size))\n"
)


def speech(seconds: float) -> np.ndarray:
    """The example recording repeated to the length wanted."""
    with wave.open(str(EXAMPLE), "rb") as wav:
        pcm = np.frombuffer(wav.readframes(wav.getnframes()), "<i2")
    count = int(seconds * RATE)
    return np.resize(pcm, count)


def write_wav(path: Path, samples: np.ndarray) -> None:
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(RATE)
        wav.writeframes(samples.astype("<i2").tobytes())


def wall(command: list[str]) -> float:
    started = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - started


def fastest(contenders: dict[str, list[str]], rounds: int) -> dict[str, float]:
    best = dict.fromkeys(contenders, float("inf"))
    for _ in range(rounds):
        for name, command in contenders.items():
            best[name] = min(best[name], wall(command))
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each short file")
    parser.add_argument("--long-minutes", type=float, default=10.0, help="length of the one long file")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    korvanel = str(COMMAND)
    with tempfile.TemporaryDirectory() as folder:
        long_file = Path(folder) / "long.wav"
        write_wav(long_file, speech(args.long_minutes * 60))
        batch = Path(folder) / "batch"
        batch.mkdir()
        signal = speech(args.files * args.seconds + 20)
        step = int(args.seconds * RATE)
        for number in range(args.files):
            write_wav(batch / f"{number:05}.wav", signal[number * step : (number + 1) * step])

        print(f"machine: {cores} usable cores, load average {os.getloadavg()[0]:.1f}")
        one = fastest(
            {
                "do_sad alone": [sys.executable, "-c", DO_SAD_ALONE, str(long_file)],
                "korvanel": [korvanel, "-f", "json", str(long_file)],
            },
            args.rounds,
        )
        print(f"\none {args.long_minutes:g}-minute 16 kHz WAV (fastest of {args.rounds}):")
        for name, seconds in one.items():
            print(f"  {name:<14} {seconds:7.3f} s")
        print(f"  ratio          {one['korvanel'] / one['do_sad alone']:7.2f}x  (goal <= 1.3x)")

        counts = sorted({1, 2, 4, 8, cores})
        runs = {f"-j {n}": [korvanel, "-j", str(n), "-f", "json", str(batch)] for n in counts}
        runs["default"] = [korvanel, "-f", "json", str(batch)]
        many = fastest(runs, args.rounds)
        print(f"\n{args.files} files of {args.seconds:g} s (fastest of {args.rounds}):")
        for name, seconds in many.items():
            print(f"  {name:<8} {seconds:7.3f} s  {many['-j 1'] / seconds:5.2f}x of -j 1")
        best_fixed = min(seconds for name, seconds in many.items() if name != "default")
        print(f"  -j 8 speed-up {many['-j 1'] / many['-j 8']:.2f}x (goal >= 6x)")
        print(f"  default / best fixed {many['default'] / best_fixed:.2f} (goal <= 1.0)")

        start = fastest({"python -c pass": [sys.executable, "-c", "pass"], "--version": [korvanel, "--version"]}, 10)
        print("\nstart-up (fastest of 10):")
        for name, seconds in start.items():
            print(f"  {name:<15} {seconds:7.3f} s")


if __name__ == "__main__":
    main()
