"""How many tasks a second the scan's client hands out and takes back, on a running cluster.

The analysis is made free (each task is one file whose analysis returns a
fixed small detection at once), so that what is timed is the client: its
submission window, the scheduler round trips, the results' handling and
the Parquet commits. Side by side, interleaved, on the same running
cluster: a `dask scheduler` process and --workers single-threaded `dask
worker` processes started for the benchmark (or the cluster that
--scheduler-file names):

    scan     the scan's own Run (window, statements checked, rows committed)
    one-by-one  the previous scan's way: a window of 32 futures, one result() each
    bulk     client.map of every task at once and one client.gather: the most
             that Dask's client gives on this machine

    python benchmarks/scan_submission.py [--tasks 20000] [--workers 4] [--rounds 3] [--scheduler-file F]

Needs the cluster extra (dask[distributed], pyarrow).
"""

from __future__ import annotations

import argparse
import contextlib
import subprocess
import sys
import tempfile
import time
import uuid
from collections.abc import Iterator
from pathlib import Path

from distributed import Client, as_completed

from korvanel_tools import __version__
from korvanel_tools.corpus.dataset import Dataset
from korvanel_tools.corpus.engine import Run
from korvanel_tools.corpus.tasks import FileStat, Planned, analyse_group
from korvanel_tools.results import Detection, Segment

SETTINGS = {"benchmark": "free analysis"}


def free_analysis(path: str) -> Detection:
    """A detection of one segment, returned at once."""
    return Detection(16000, 16000, (Segment(1600, 8000, 0.1, 0.5, 3000.0),), (1600, 8000, 3000))


def planned(tasks: int) -> list[list[Planned]]:
    return [
        [Planned(f"/corpus/{n:08d}.wav", FileStat(1, 1), 1.0)] for n in range(tasks)
    ]


def scan_rate(client: Client, tasks: int, folder: Path) -> float:
    groups = planned(tasks)
    with Dataset(folder / uuid.uuid4().hex, SETTINGS, __version__) as dataset:
        run = Run(client, dataset, free_analysis, None, flush_seconds=30.0, flush_files=10_000)
        started = time.perf_counter()
        run.run(groups, version=__version__, settings=SETTINGS)
        taken = time.perf_counter() - started
    return tasks / taken


def one_by_one_rate(client: Client, tasks: int) -> float:
    groups = planned(tasks)
    started = time.perf_counter()
    completed = as_completed(loop=client.loop)
    window = 32
    sent = 0

    def send() -> None:
        nonlocal sent
        files = [(file.file, file.location) for file in groups[sent]]
        completed.add(client.submit(analyse_group, files, free_analysis, pure=False))
        sent += 1

    while sent < min(window, tasks):
        send()
    for future in completed:
        future.result()
        future.release()
        if sent < tasks:
            send()
    return tasks / (time.perf_counter() - started)


def bulk_rate(client: Client, tasks: int) -> float:
    groups = [[(file.file, file.location) for file in task] for task in planned(tasks)]
    started = time.perf_counter()
    futures = client.map(analyse_group, groups, analyse=free_analysis, pure=False)
    client.gather(futures)
    del futures
    return tasks / (time.perf_counter() - started)


@contextlib.contextmanager
def running_cluster(folder: Path, workers: int) -> Iterator[str]:
    """The scheduler file of a cluster started as a user starts one."""
    dask = Path(sys.executable).parent / "dask"
    scheduler_file = folder / "scheduler.json"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    processes = [
        subprocess.Popen(
            [
                dask,
                "scheduler",
                "--scheduler-file",
                scheduler_file,
                "--host",
                "127.0.0.1",
                "--port",
                "0",
                "--no-dashboard",
            ],
            **quiet,
        )
    ]
    try:
        while not scheduler_file.exists():
            time.sleep(0.05)
        processes.append(
            subprocess.Popen(
                [
                    dask,
                    "worker",
                    "--scheduler-file",
                    scheduler_file,
                    "--nworkers",
                    str(workers),
                    "--nthreads",
                    "1",
                    "--no-dashboard",
                ],
                **quiet,
            )
        )
        yield str(scheduler_file)
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait(timeout=60)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--tasks", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scheduler-file", help="a running cluster's (default: one started here)")
    args = parser.parse_args()
    rates: dict[str, float] = {"scan": 0.0, "one-by-one": 0.0, "bulk": 0.0}
    with (
        tempfile.TemporaryDirectory(prefix="korvanel-submission-") as folder,
        contextlib.ExitStack() as stack,
    ):
        scheduler_file = args.scheduler_file or stack.enter_context(
            running_cluster(Path(folder), args.workers)
        )
        client = stack.enter_context(Client(scheduler_file=scheduler_file, set_as_default=False))
        client.wait_for_workers(args.workers, timeout=120)
        client.gather(
            client.map(analyse_group, [[("warm", "warm")]] * 100, analyse=free_analysis, pure=False)
        )
        for _ in range(args.rounds):
            rates["scan"] = max(rates["scan"], scan_rate(client, args.tasks, Path(folder)))
            rates["one-by-one"] = max(rates["one-by-one"], one_by_one_rate(client, min(args.tasks, 5000)))
            rates["bulk"] = max(rates["bulk"], bulk_rate(client, args.tasks))
    print(f"{args.tasks} tasks, {args.workers} workers of a running cluster, best of {args.rounds}:")
    for name, rate in rates.items():
        print(f"  {name:>10}: {rate:8.0f} tasks/s   {rate / rates['bulk']:5.2f} of bulk")


if __name__ == "__main__":
    main()
