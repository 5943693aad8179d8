"""How many tasks a second the scan's client hands out and takes back, on a running cluster.

The analysis is made free (each file's analysis returns a fixed small
detection at once), so that what is timed is the client and the scheduler:
the submission window, the round trips, the results' handling and the
Parquet commits. Side by side, interleaved, on the same running cluster: a
`dask scheduler` process and --workers single-threaded `dask worker`
processes started for the benchmark (or the cluster that --scheduler-file
names). Each contender runs --tasks Dask tasks (one key each) of each
--files-per-task:

    scan        the scan's own Run (window, statements checked, rows committed)
    bulk        the scan's task function, every task in one client.map, one gather
    ceiling     no-op tasks in one client.map, one gather: Dask's own rate for
                one key per task on this machine, which no client of it passes
    one-by-one  the scan's first way: a window of 32 futures, one result() each

A cluster is started for each --saturation, the scheduler's
worker-saturation: Dask's default 1.1 keeps a queue on the scheduler and
hands a worker its next task only as one ends; inf sends every task to a
worker at once. Reported: Dask tasks a second (keys), files a second (keys
times files per task), and each contender's Dask tasks a second over its
cluster's ceiling and over the first cluster's.

    python benchmarks/scan_submission.py [--tasks 10000] [--files-per-task 1 20] [--workers 4]
        [--rounds 3] [--saturation 1.1 inf | --scheduler-file F]

Needs the cluster extra (dask[distributed], pyarrow).
"""

from __future__ import annotations

import argparse
import contextlib
import os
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
from korvanel_tools.corpus.engine import Run, analyse_task
from korvanel_tools.corpus.tasks import FileStat, Planned, TaskFiles
from korvanel_tools.results import Detection, Segment

SETTINGS = {"benchmark": "free analysis"}


def free_analysis(path: str) -> Detection:
    """A detection of one segment, returned at once."""
    return Detection(16000, 16000, (Segment(1600, 8000, 0.1, 0.5, 3000.0, 1600, 8000),), (1600, 8000, 3000))


def planned(tasks: int, files_per_task: int = 1) -> list[list[Planned]]:
    return [
        [Planned(f"/corpus/{n:06d}/{m:04d}.wav", FileStat(1, 1), 1.0) for m in range(files_per_task)]
        for n in range(tasks)
    ]


def no_op(payload: object) -> None:
    """The ceiling's task: nothing done, nothing returned."""


def scan_rate(client: Client, tasks: int, folder: Path, files_per_task: int = 1) -> float:
    """Dask tasks a second through the scan's Run, rows committed."""
    groups = planned(tasks, files_per_task)
    with Dataset(folder / uuid.uuid4().hex, SETTINGS, __version__) as dataset:
        run = Run(client, dataset, free_analysis, None, flush_seconds=30.0, flush_files=10_000)
        started = time.perf_counter()
        run.run(groups, version=__version__, settings=SETTINGS)
        taken = time.perf_counter() - started
    if run.failed:  # the free analysis itself broken: every file a failed row, a slower path
        raise RuntimeError(f"{run.failed} of {run.done} files failed")
    return tasks / taken


def one_by_one_rate(client: Client, tasks: int) -> float:
    groups = planned(tasks)
    started = time.perf_counter()
    completed = as_completed(loop=client.loop)
    window = 32
    sent = 0

    def send() -> None:
        nonlocal sent
        completed.add(client.submit(analyse_task, TaskFiles.of(groups[sent]), free_analysis, pure=False))
        sent += 1

    while sent < min(window, tasks):
        send()
    for future in completed:
        future.result()
        future.release()
        if sent < tasks:
            send()
    return tasks / (time.perf_counter() - started)


def bulk_rate(client: Client, tasks: int, files_per_task: int = 1) -> float:
    """The scan's own task function, every task in one client.map, one gather."""
    payloads = [TaskFiles.of(task) for task in planned(tasks, files_per_task)]
    started = time.perf_counter()
    futures = client.map(analyse_task, payloads, analyse=free_analysis, pure=False)
    client.gather(futures)
    del futures
    return tasks / (time.perf_counter() - started)


def ceiling_rate(client: Client, tasks: int) -> float:
    """Dask's own rate for one key per task: no-op tasks in one client.map, one gather."""
    started = time.perf_counter()
    futures = client.map(no_op, range(tasks), pure=False)
    client.gather(futures)
    del futures
    return tasks / (time.perf_counter() - started)


@contextlib.contextmanager
def running_cluster(folder: Path, workers: int, saturation: str | None = None) -> Iterator[str]:
    """The scheduler file of a cluster started as a user starts one; saturation:
    the scheduler's worker-saturation (its own queue: 1.1 by default; inf, none)."""
    dask = Path(sys.executable).parent / "dask"
    scheduler_file = folder / "scheduler.json"
    scheduler_file.unlink(missing_ok=True)
    environment = dict(os.environ)
    if saturation is not None:
        environment["DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION"] = saturation
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": environment}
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
    parser.add_argument("--tasks", type=int, default=10_000, help="Dask tasks a contender runs")
    parser.add_argument("--files-per-task", type=int, nargs="+", default=[1, 20])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument(
        "--saturation",
        nargs="+",
        default=["1.1", "inf"],
        help="the scheduler's worker-saturation, a cluster for each (Dask's default 1.1; inf: no queue)",
    )
    parser.add_argument("--scheduler-file", help="a running cluster's (default: clusters started here)")
    args = parser.parse_args()
    rates: dict[tuple[str, int, str], float] = {}
    clusters = ["as started"] if args.scheduler_file else args.saturation
    for saturation in clusters:
        with (
            tempfile.TemporaryDirectory(prefix="korvanel-submission-") as folder,
            contextlib.ExitStack() as stack,
        ):
            scheduler_file = args.scheduler_file or stack.enter_context(
                running_cluster(Path(folder), args.workers, saturation)
            )
            client = stack.enter_context(Client(scheduler_file=scheduler_file, set_as_default=False))
            client.wait_for_workers(args.workers, timeout=120)
            for (files, name), rate in measured(client, args, Path(folder)).items():
                rates[saturation, files, name] = rate
    print(f"{args.tasks} Dask tasks a contender, {args.workers} workers of a running cluster, best of {args.rounds}")
    first = rates[clusters[0], 1, "ceiling"]
    print(
        f"{'saturation':>10} {'files/task':>10} {'contender':>10} {'Dask tasks/s':>12} {'files/s':>9} "
        f"{'of ceiling':>10} {f'of {clusters[0]}':>10}"
    )
    for (saturation, files, name), rate in sorted(rates.items(), key=lambda item: item[0]):
        ceiling = rates[saturation, 1, "ceiling"]
        print(
            f"{saturation:>10} {files:>10} {name:>10} {rate:12.0f} {rate * files:9.0f} "
            f"{rate / ceiling:10.2f} {rate / first:10.2f}"
        )


def measured(client: Client, args: argparse.Namespace, folder: Path) -> dict[tuple[int, str], float]:
    """Each contender's best rate over interleaved rounds on this client's cluster."""
    rates: dict[tuple[int, str], float] = {}

    def best(files: int, name: str, rate: float) -> None:
        rates[files, name] = max(rates.get((files, name), 0.0), rate)

    bulk_rate(client, 100)  # warm up
    for _ in range(args.rounds):
        best(1, "ceiling", ceiling_rate(client, args.tasks))
        best(1, "one-by-one", one_by_one_rate(client, min(args.tasks, 2000)))
        for files in args.files_per_task:
            best(files, "scan", scan_rate(client, args.tasks, folder, files))
            best(files, "bulk", bulk_rate(client, args.tasks, files))
    return rates


if __name__ == "__main__":
    main()
