"""Peak memory and time of the `korvanel` command on WAV files, against do_sad.

For a 60-minute and a 15-second 16 kHz mono 16-bit WAV (the bundled speech
repeated), measured side by side in one run, each in a fresh process pinned
to one core:

- `korvanel -f json FILE`: wall time and peak memory (max RSS);
- the same samples through `korvanel.do_sad` in a process that reads them
  with the standard library (time of the do_sad call alone, and of the
  whole process);
- the interpreter's start (`python -c pass`);
- for the short file, the cost of importing soundfile beside numpy, which
  16-bit PCM WAV files avoid by being read with the standard library.

The ratio is the command's time over do_sad's plus the interpreter's start.

    python benchmarks/file_input.py [--rounds N] [--minutes M]

Figures are minimums over the rounds (peak memory: the maximum).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "speech.wav"
COMMAND = Path(sys.executable).parent / "korvanel"
ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")

DO_SAD = """
import sys, time, wave
import numpy as np
import korvanel
with wave.open(sys.argv[1], "rb") as file:
    samples = np.frombuffer(file.readframes(file.getnframes()), "<i2")
started = time.perf_counter()
korvanel.do_sad(samples, samples.size)
print(time.perf_counter() - started)
"""


def write_wav(path: Path, seconds: float) -> None:
    with wave.open(str(EXAMPLE), "rb") as file:
        speech = np.frombuffer(file.readframes(file.getnframes()), "<i2")
    with wave.open(str(path), "wb") as file:
        file.setnchannels(1)
        file.setsampwidth(2)
        file.setframerate(16000)
        file.writeframes(np.resize(speech, int(seconds * 16000)).tobytes())


def measure(command: list[str], core: int) -> tuple[float, float, str]:
    """Wall seconds, peak RSS in MB and stdout of one run on one core."""
    started = time.perf_counter()
    process = subprocess.Popen(
        command, stdout=subprocess.PIPE, env=ENV, preexec_fn=lambda: os.sched_setaffinity(0, {core})
    )
    assert process.stdout is not None
    output = process.stdout.read().decode()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{command} failed with status {process.returncode}")
    return elapsed, usage.ru_maxrss / 1024, output


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--minutes", type=float, default=60.0)
    args = parser.parse_args()
    core = sorted(os.sched_getaffinity(0))[-1]
    folder = Path(tempfile.mkdtemp(prefix="korvanel-bench-"))
    try:
        for seconds in (args.minutes * 60, 15.0):
            path = folder / f"speech-{seconds:.0f}s.wav"
            write_wav(path, seconds)
            contenders = {
                "korvanel command": [str(COMMAND), "-f", "json", str(path)],
                "do_sad process": [sys.executable, "-c", DO_SAD, str(path)],
                "interpreter start": [sys.executable, "-c", "pass"],
            }
            if seconds < 60:
                contenders["import numpy"] = [sys.executable, "-c", "import numpy"]
                contenders["import numpy, soundfile"] = [sys.executable, "-c", "import numpy, soundfile"]
            wall = {name: float("inf") for name in contenders}
            peak = dict.fromkeys(contenders, 0.0)
            do_sad_call = float("inf")
            for _ in range(args.rounds):  # interleaved, so that load changes hit all alike
                for name, command in contenders.items():
                    elapsed, rss, output = measure(command, core)
                    wall[name] = min(wall[name], elapsed)
                    peak[name] = max(peak[name], rss)
                    if name == "do_sad process":
                        do_sad_call = min(do_sad_call, float(output))
            baseline = do_sad_call + wall["interpreter start"]
            print(f"\n{seconds / 60:.1f} min of 16 kHz mono 16-bit WAV, core {core}, {args.rounds} rounds")
            for name in contenders:
                print(f"  {name:<24} {wall[name]:8.3f} s   peak {peak[name]:8.1f} MB")
            print(f"  {'do_sad call alone':<24} {do_sad_call:8.3f} s")
            print(f"  command / (do_sad + interpreter start) = {wall['korvanel command'] / baseline:.2f}")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
