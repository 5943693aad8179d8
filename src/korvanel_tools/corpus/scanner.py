"""`scan`: every audio file under some paths into a Parquet dataset.

    >>> import korvanel_tools
    >>> result = korvanel_tools.scan(["/corpus"], "/results/corpus-scan")
    >>> import pandas
    >>> files = pandas.read_parquet("/results/corpus-scan/files")

`scan` (and the command ``korvanel scan``) runs on local worker processes, or
on an existing Dask cluster through its `distributed.Client`. A run that is
interrupted and started again with the same output folder analyses only what
is missing, and files changed since (size or modification time) again; the
dataset then holds what one uninterrupted run gives, each file once. See
`korvanel_tools.corpus.dataset` for the layout.
"""

from __future__ import annotations

import contextlib
import logging
import os
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass

from distributed import Client

from korvanel_tools import __version__
from korvanel_tools.corpus.dataset import Dataset, DatasetError
from korvanel_tools.corpus.defaults import DEFAULT_CLUSTER_TIMEOUT, DEFAULT_TASK_SECONDS
from korvanel_tools.corpus.engine import (
    EngineError,
    ProgressCallback,
    Run,
    ScanProgress,
    cluster_threads,
    local_client,
)
from korvanel_tools.corpus.listing import Listing
from korvanel_tools.corpus.tasks import Analyse, FileStat, analysis_settings, group, plan
from korvanel_tools.detection import detect_file
from korvanel_tools.inputs import iter_inputs
from korvanel_tools.names import shown

_LOGGER = logging.getLogger("korvanel_tools.corpus")
# Enough tasks per worker thread that the last ones finish close together: with
# four, 144 equal files on 8 threads were 36 tasks of 4, their last round half
# empty (0.90 of an even split); with eight, 72 tasks of 2.
_TASKS_PER_THREAD = 8

__all__ = ["DatasetError", "EngineError", "ScanProgress", "ScanResult", "default_settings", "scan"]


@dataclass(frozen=True, slots=True)
class ScanResult:
    """What a run did: files among the inputs, analysed now or earlier, and failed."""

    out: str
    files: int
    analysed: int
    up_to_date: int
    failed: int
    audio_seconds: float
    elapsed_seconds: float
    input_errors: tuple[str, ...] = ()
    damaged: tuple[str, ...] = ()  # damaged parts found in out and removed, one line each

    @property
    def x_real_time(self) -> float:
        return self.audio_seconds / self.elapsed_seconds if self.elapsed_seconds > 0 else 0.0


def scan(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    client: Client | None = None,
    *,
    workers: int | None = None,
    task_seconds: float = DEFAULT_TASK_SECONDS,
    retry_failed: bool = False,
    settings: Mapping[str, object] | None = None,
    analyse: Analyse = detect_file,
    progress: ProgressCallback | None = None,
    flush_seconds: float = 30.0,
    flush_files: int = 10_000,
    notice: Callable[[str], None] | None = None,
    cluster_timeout: float = DEFAULT_CLUSTER_TIMEOUT,
) -> ScanResult:
    """Analyses every audio file under paths (files, folders, glob patterns)
    into the dataset folder out, and returns what it did.

    client: a Dask client whose cluster runs the analysis; None starts a
    local cluster of `workers` processes (default: one per usable core).
    task_seconds: the audio in one task (fewer where needed to give every
    worker thread several tasks). retry_failed: analyse files again that
    failed before although unchanged. settings: what analyse computes with,
    recorded in the dataset's metadata (default: the shipped configuration
    of detect_file); a folder written with other settings is refused.
    analyse: the function a worker applies to a path. progress: called as
    work completes. Results are committed every flush_seconds or
    flush_files files. notice: called with a line for the user on what the
    run found or awaits (a damaged part in out, a cluster without workers);
    by default these go to the logger korvanel_tools.corpus.
    cluster_timeout: how long to wait for a first worker. Raises
    DatasetError when out cannot take this scan, EngineError when the
    cluster gives up, KeyboardInterrupt as usual (after committing what is
    done).
    """
    started = time.monotonic()
    files, problems = Listing.of(iter_inputs([os.fspath(path) for path in paths]))
    input_errors = [f"{shown(item.path)}: {item.reason}" for item in problems]
    recorded = default_settings() if settings is None else dict(settings)
    say = notice or _LOGGER.warning
    with Dataset(out, recorded, __version__) as dataset:
        for line in dataset.damaged:
            say(line)

        failed_before: list[int] = []  # append is atomic: plan calls from threads

        def needs_analysis(names: Sequence[str], stats: Sequence[FileStat]) -> Iterable[bool]:
            held, failed = dataset.held(names, stats)
            if retry_failed:
                return ~held | failed
            failed_before.append(int(failed.sum()))
            return ~held

        todo = plan(files, needs_analysis)
        dataset.drop(todo.names())
        # What the dataset holds now is up to date; the run adds its own failures.
        failed = sum(failed_before)
        audio_seconds = todo.audio_seconds
        if todo:
            with _client_for(client, min(workers or _usable_cores(), len(todo))) as active:
                size = _task_size(task_seconds, audio_seconds, cluster_threads(active))
                run = Run(
                    active,
                    dataset,
                    analyse,
                    progress,
                    flush_seconds,
                    flush_files,
                    cluster_timeout=cluster_timeout,
                    notice=say,
                )
                run.run(group(todo, size), version=__version__, settings=recorded)
                failed += run.failed
    return ScanResult(
        out=os.fspath(out),
        files=len(files),
        analysed=len(todo),
        up_to_date=len(files) - len(todo),
        failed=failed,
        audio_seconds=audio_seconds,
        elapsed_seconds=time.monotonic() - started,
        input_errors=tuple(input_errors),
        damaged=tuple(dataset.damaged),
    )


def _task_size(task_seconds: float, audio_seconds: float, threads: int) -> float:
    if threads == 0:  # a cluster that starts workers on demand: nothing to balance yet
        return task_seconds
    return min(task_seconds, audio_seconds / (_TASKS_PER_THREAD * threads))


def default_settings() -> dict[str, object]:
    """What detect_file analyses with by default, as recorded in a dataset:
    the exact preset and the shipped detector settings."""
    settings = analysis_settings(detect_file)
    assert settings is not None
    return settings


def _client_for(client: Client | None, workers: int) -> contextlib.AbstractContextManager[Client]:
    return contextlib.nullcontext(client) if client is not None else local_client(workers)


def _usable_cores() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1
