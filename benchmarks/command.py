"""The `korvanel` command's own costs, measured side by side in one run.

    python benchmarks/command.py [--rounds 5] [--files 1000] [--seconds 3 10] [--long-minutes 10] [--jobs 8]

Builds its inputs from examples/speech.wav in a temporary folder, then times,
interleaving the contenders round by round and keeping each one's fastest
round (the machine's other load only ever adds time):

1. one 16 kHz mono WAV: `korvanel -f json FILE` against an interpreter that
   reads the same samples with `wave` and calls `korvanel.do_sad` on them
   (the least any command can do); the goal is at most 1.3x;
2. many short files (1,000 of 3 s and of 10 s): `korvanel -f json FOLDER`
   at -j 1, 2, 4, 8, all cores and the default job count; the goals are -j 8
   at least 6x faster than -j 1 and the default never slower than the best
   fixed count. Beside them, the bound that the command's serial start
   (timed as a run on one of the files) sets on the -j 8 speed-up, and the
   machine's own ceiling: eight `korvanel -j 1` processes started together,
   each on an eighth of the files (eight cores' speed with no pool at all,
   each process paying one start); with --jobs N, N processes against -j N
   (on as many cores: taskset -c 5-6 ... --jobs 2);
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

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cpu_steal import Steal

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


def wall(commands: list[list[str]]) -> float:
    """Wall time of the commands started together, until the last one ends."""
    started = time.perf_counter()
    running = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in commands]
    for process in running:
        if process.wait() != 0:
            raise subprocess.CalledProcessError(process.returncode, process.args)
    return time.perf_counter() - started


def fastest(contenders: dict[str, list[list[str]]], rounds: int) -> dict[str, float]:
    best = dict.fromkeys(contenders, float("inf"))
    for _ in range(rounds):
        for name, command in contenders.items():
            best[name] = min(best[name], wall(command))
    return best


def many_files(batch: Path, files: int, seconds: float, cores: int, rounds: int, jobs: int) -> None:
    """The batch goals on `files` files of `seconds` each, and the bound that
    the command's serial start (interpreter, imports, finding the files; the
    time of a run on one short file) sets on -j N: T1 / (S + (T1 - S) / N)."""
    batch.mkdir()
    signal = speech(files * seconds + 20)
    step = int(seconds * RATE)
    for number in range(files):
        write_wav(batch / f"{number:05}.wav", signal[number * step : (number + 1) * step])
    korvanel = str(COMMAND)
    counts = sorted({n for n in (1, 2, 4, 8) if n <= max(cores, jobs)} | {cores, jobs})
    runs = {f"-j {n}": [[korvanel, "-j", str(n), "-f", "json", str(batch)]] for n in counts}
    runs["default"] = [[korvanel, "-f", "json", str(batch)]]
    runs["one file"] = [[korvanel, "-f", "json", str(batch / "00000.wav")]]
    paths = sorted(str(path) for path in batch.iterdir())
    ceiling = f"{jobs} x -j 1"
    runs[ceiling] = [[korvanel, "-j", "1", "-f", "json", *paths[part::jobs]] for part in range(jobs)]
    with Steal() as steal:
        many = fastest(runs, rounds)
    print(f"\n{files} files of {seconds:g} s (fastest of {rounds}):")
    for name, taken in many.items():
        if name not in ("one file", ceiling):
            print(f"  {name:<8} {taken:7.3f} s  {many['-j 1'] / taken:5.2f}x of -j 1")
    best_fixed = min(taken for name, taken in many.items() if name.startswith("-j"))
    serial, whole = many["one file"], many["-j 1"]
    pooled = many[f"-j {jobs}"]
    print(f"  -j {jobs} speed-up {whole / pooled:.2f}x" + (" (goal >= 6x)" if jobs == 8 else ""))
    bound = whole / (serial + (whole - serial) / jobs)
    print(f"  bound from the serial start ({serial:.3f} s, one file): {bound:.2f}x")
    apart = many[ceiling]
    print(f"  ceiling of this machine, {ceiling} on 1/{jobs} of the files each ({apart:.3f} s): {whole / apart:.2f}x;")
    print(f"  -j {jobs} reaches {apart / pooled:.0%} of it")
    print(f"  default / best fixed {many['default'] / best_fixed:.2f} (goal <= 1.0)")
    print(f"  while it ran: {steal.report()}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument(
        "--seconds", type=float, nargs="+", default=[3.0, 10.0], help="short files' lengths, a batch each"
    )
    parser.add_argument("--long-minutes", type=float, default=10.0, help="length of the one long file")
    parser.add_argument("--jobs", type=int, default=8, help="N of -j N against N x -j 1")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    korvanel = str(COMMAND)
    with tempfile.TemporaryDirectory() as folder:
        long_file = Path(folder) / "long.wav"
        write_wav(long_file, speech(args.long_minutes * 60))
        print(f"machine: {cores} usable cores, load average {os.getloadavg()[0]:.1f}")
        one = fastest(
            {
                "do_sad alone": [[sys.executable, "-c", DO_SAD_ALONE, str(long_file)]],
                "korvanel": [[korvanel, "-f", "json", str(long_file)]],
            },
            args.rounds,
        )
        print(f"\none {args.long_minutes:g}-minute 16 kHz WAV (fastest of {args.rounds}):")
        for name, seconds in one.items():
            print(f"  {name:<14} {seconds:7.3f} s")
        print(f"  ratio          {one['korvanel'] / one['do_sad alone']:7.2f}x  (goal <= 1.3x)")

        for seconds in args.seconds:
            many_files(Path(folder) / f"batch-{seconds:g}", args.files, seconds, cores, args.rounds, args.jobs)

        bare = [sys.executable, "-c", "pass"]
        start = fastest({"python -c pass": [bare], "--version": [[str(COMMAND), "--version"]]}, 10)
        print("\nstart-up (fastest of 10):")
        for name, seconds in start.items():
            print(f"  {name:<15} {seconds:7.3f} s")


if __name__ == "__main__":
    main()
