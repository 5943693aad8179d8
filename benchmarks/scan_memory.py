"""The scan client's peak memory against the number of entries of a corpus.

Writes a synthetic listing of N empty `.wav` files (a thousand a folder),
starts a running cluster (`dask scheduler` and --workers `dask worker`
processes), and runs `korvanel scan DIR --out OUT --scheduler-file F` as a
process of its own, twice: the first run plans and analyses every entry
(each fails at once: an empty file is not audio, which costs the workers
next to nothing), the second resumes and finds all of them up to date.
Reported: the client's peak resident memory (the process's alone: the
workers are not its children), its time, and bytes per entry. Run it at two
sizes to see the slope, or at 10,000,000 on a disk with the inodes to spare.

    python benchmarks/scan_memory.py --entries 100000 200000 [--dir /big/tmp] [--runs first]

Needs the cluster extra (dask[distributed], pyarrow).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from scan_submission import running_cluster

COMMAND = Path(sys.executable).parent / "korvanel"
PER_FOLDER = 1000
RUNS = ("first", "resume")  # in this order: a resume needs the first run's dataset


def write_listing(folder: Path, entries: int) -> None:
    for number in range(entries):
        if number % PER_FOLDER == 0:
            current = folder / f"{number // PER_FOLDER:06d}"
            current.mkdir(parents=True)
        (current / f"{number:09d}.wav").touch()


# Linux carries a parent's peak into its child's (fork copies the pages'
# count, exec keeps the higher mark), and this process holds 0.9 GB once it
# has written ten million names: the command is started by a fresh
# interpreter, which reports its child's peak and exit code.
_MEASURED = (
    "import os, subprocess, sys\n"
    "process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
    "_, status, usage = os.wait4(process.pid, 0)\n"
    "print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)\n"
)


def peak_of(command: list[str]) -> tuple[float, float]:
    """(peak resident MB, seconds) of the command's own process."""
    started = time.perf_counter()
    measured = subprocess.run([sys.executable, "-c", _MEASURED, *command], capture_output=True, text=True, check=True)
    taken = time.perf_counter() - started
    code, peak_kb = map(int, measured.stdout.split())
    if code not in (0, 1):  # 1: every entry failed, as meant
        raise RuntimeError(f"{command} ended with {code}")
    return peak_kb / 1024, taken


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--entries", type=int, nargs="+", default=[100_000, 200_000])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--dir", type=Path, help="where to write the listing (default: a temporary folder)")
    parser.add_argument("--runs", nargs="+", choices=RUNS, default=list(RUNS), help="which runs to measure")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="korvanel-scan-memory-", dir=args.dir))
    try:
        with running_cluster(work, args.workers) as scheduler_file:
            print(f"{'entries':>10} {'run':>7} {'peak MB':>8} {'seconds':>8} {'bytes/entry':>11}")
            for entries in args.entries:
                corpus, out = work / f"corpus-{entries}", work / f"out-{entries}"
                write_listing(corpus, entries)
                command = [str(COMMAND), "scan", str(corpus), "--out", str(out), "--scheduler-file", scheduler_file]
                for run in (run for run in RUNS if run in args.runs):
                    peak, seconds = peak_of(command)
                    print(f"{entries:>10} {run:>7} {peak:8.0f} {seconds:8.1f} {peak * 2**20 / entries:11.0f}")
                shutil.rmtree(corpus)
                shutil.rmtree(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
