"""Running a scan's tasks on Dask: the local cluster, submission, faults.

One code path serves a laptop and a cluster: without a client, `local_client`
starts a `LocalCluster` of worker processes for the run; `remote_client`
reaches a running one, waiting a limited time for its scheduler file. Tasks
are submitted in a window of a few per thread of the cluster (at least
_MIN_WINDOW: the scheduler never holds millions of tasks, and the local
cluster's scheduler hands them on at once, with no queue of its own), each
refill in one `client.map`, and the results of the tasks that complete together are
fetched in gathers of up to _GATHER_FILES files: the client then keeps up
with Dask's own rate for one key per task, and holds at most one gather's
rows as the Python objects they arrive as, put into Arrow tables at once to
wait there for their commit. A task carries its files' names in one object and returns
its rows as columns (`analyse_task`), so that the scheduler and the
client do next to nothing per file. Every worker states its korvanel version and settings (in each
task's result, and once for the workers there at the start); one that
differs from the scan ends the run. With no worker at all, the run waits
`cluster_timeout` seconds for one, having said so. A worker that dies costs
its tasks a retry, which the scheduler does by itself; the files of a task
whose workers die more often than the scheduler allows (`KilledWorker`) run
again one at a time, each alone on the cluster (see `Run`), so that only the
file that kills workers ends as a failed row. Results are committed to the
dataset every `flush_seconds` or `flush_files` files, and once more when the
run ends, however it ends.
"""

from __future__ import annotations

import contextlib
import itertools
import json
import logging
import threading
import time
import uuid
from collections import deque
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import dask
from dask.typing import Key
from distributed import Client, Future, LocalCluster, SpecCluster, as_completed
from distributed.core import Status
from distributed.scheduler import KilledWorker

from korvanel_tools.batching import after_death
from korvanel_tools.corpus.dataset import Batch, Dataset, Tables
from korvanel_tools.corpus.defaults import DEFAULT_CLUSTER_TIMEOUT
from korvanel_tools.corpus.tasks import (
    Analyse,
    FileResult,
    Plan,
    Planned,
    TaskFiles,
    Tasks,
    WorkerStatement,
    analyse_group,
    sequential_sum,
    worker_statement,
)
from korvanel_tools.failures import worker_died
from korvanel_tools.names import shown

# The scheduler's retries of a task whose worker died: one, so a file that
# kills its worker twice is isolated (the shipped default allows three).
ALLOWED_FAILURES = 1
# Dask keeps each process's last 1,000 messages under 1 MB for debugging
# (BatchedSend's recent_message_log, the scheduler's transition log): on the
# client, every refill of the window with its tasks' names, 40 KB a task of
# 1,000 files, so that a run of many tasks held up to 1 GB that nothing reads.
CLIENT_CONFIG = {"distributed.admin.low-level-log-length": 0}
# The scheduler's queue of its own (worker-saturation 1.1 by default) hands a
# worker its next task only when one ends, a round trip each: without it
# (inf) every submitted task goes to a worker at once, and the window bounds
# what is out. One-file tasks, 2 workers: 697 against 2,143 tasks a second
# (benchmarks/scan_submission.py). A running cluster's scheduler takes it from
# its own environment (DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION=inf).
SCHEDULER_CONFIG = {"distributed.scheduler.worker-saturation": float("inf")}
# The local cluster's settings, its scheduler being in this process. Its
# workers' were measured on the analysis of short files: Dask's default
# environment sets MALLOC_TRIM_THRESHOLD_, which turns off glibc's adaptive mmap
# threshold: every array over 128 KiB is then mapped and unmapped anew, 1.5 to
# 1.9 times slower with 8 workers. The sampling profiler (GIL every 10 ms)
# costs about a third more; nothing here reads its profiles.
LOCAL_CLUSTER_CONFIG = {
    "distributed.nanny.pre-spawn-environ": {
        "OMP_NUM_THREADS": 1,
        "MKL_NUM_THREADS": 1,
        "OPENBLAS_NUM_THREADS": 1,
    },
    "distributed.worker.profile.enabled": False,
    "distributed.worker.preload": ["korvanel_tools.corpus.worker_setup"],
    **CLIENT_CONFIG,
    **SCHEDULER_CONFIG,
}
_Output = tuple[WorkerStatement, Batch]  # what a task returns
_POLL_SECONDS = 0.1
_LOGGER = logging.getLogger("korvanel_tools.corpus")
_WINDOW_PER_THREAD = 4
_MIN_WINDOW = 256
_THREADS_REFRESH_SECONDS = 5.0
_REVIVE_SECONDS = 2.0
_WORKERS_BACK_SECONDS = 30.0
# The rows fetched at once: as Python objects a failed row takes about 1.4 KB,
# and a window of 256 tasks of 1,000 files completing together took 360 MB.
_GATHER_FILES = 16384


class EngineError(Exception):
    """The cluster could not complete the run (not the fault of any file)."""


@dataclass(frozen=True, slots=True)
class ScanProgress:
    """Where a run stands: files and audio of this run's work, done so far."""

    files_total: int
    files_done: int
    files_failed: int
    audio_seconds_total: float
    audio_seconds_done: float
    elapsed_seconds: float
    new_failures: tuple[FileResult, ...] = ()  # failed since the previous report

    @property
    def x_real_time(self) -> float:
        return self.audio_seconds_done / self.elapsed_seconds if self.elapsed_seconds > 0 else 0.0


ProgressCallback = Callable[[ScanProgress], None]


@contextlib.contextmanager
def local_cluster(workers: int) -> Iterator[LocalCluster]:
    """A cluster of `workers` single-threaded worker processes on this machine."""
    with (
        dask.config.set(LOCAL_CLUSTER_CONFIG),
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            silence_logs=logging.CRITICAL,
            # No dashboard, and its port chosen freely: two runs on one machine must not meet.
            scheduler_kwargs={
                "allowed_failures": ALLOWED_FAILURES,
                "dashboard": False,
                "dashboard_address": "127.0.0.1:0",
            },
        ) as cluster,
    ):
        yield cluster


@contextlib.contextmanager
def local_client(workers: int) -> Iterator[Client]:
    """A client of a fresh `local_cluster(workers)`."""
    with local_cluster(workers) as cluster, Client(cluster, set_as_default=False) as client:
        yield client


@contextlib.contextmanager
def remote_client(
    address: str | None,
    scheduler_file: str | None,
    *,
    timeout: float = DEFAULT_CLUSTER_TIMEOUT,
    notice: Callable[[str], None] | None = None,
) -> Iterator[Client]:
    """A client of the scheduler at address, or of the one that scheduler_file
    names. A file not there yet is awaited, and notice told so at once; after
    timeout seconds without the file or an answer from the scheduler,
    EngineError."""
    deadline = time.monotonic() + timeout
    if scheduler_file is not None:
        address = _address_in(scheduler_file, deadline, timeout, notice or _LOGGER.warning)
    with dask.config.set(CLIENT_CONFIG):  # for the whole run: a reconnection makes its comm anew
        try:
            waited = max(deadline - time.monotonic(), 1.0)
            client = Client(address=address, timeout=waited, set_as_default=False)
        except (OSError, TimeoutError):
            raise EngineError(f"no answer from the scheduler at {address} within {timeout:g} s") from None
        with client:
            yield client


def _address_in(scheduler_file: str, deadline: float, timeout: float, notice: Callable[[str], None]) -> str:
    """The scheduler's address from its file, awaited until deadline."""
    told = False
    while True:
        try:
            with open(scheduler_file, encoding="utf-8") as file:
                return str(json.load(file)["address"])
        except FileNotFoundError:
            if not told:
                notice(f"waiting up to {timeout:g} s for the scheduler file {shown(scheduler_file)}")
                told = True
        except (OSError, ValueError, KeyError, TypeError):
            pass  # being written
        if time.monotonic() >= deadline:
            raise EngineError(f"no scheduler file {shown(scheduler_file)} after {timeout:g} s")
        time.sleep(_POLL_SECONDS)


@dataclass
class _Task:
    files: Sequence[Planned]  # a Plan (arrays) for the tasks of a scan, until its worker dies
    suspect: bool = False  # runs alone on the cluster: if its worker dies, it is the culprit

    @property
    def audio_seconds(self) -> float:
        if isinstance(self.files, Plan):
            return self.files.audio_seconds
        return sum(file.duration_seconds for file in self.files)


def analyse_task(files: TaskFiles, analyse: Analyse) -> _Output:
    """A scan's Dask task: the worker's statement and the task's rows, put
    into columns here rather than on the client."""
    return worker_statement(analyse), Batch.of(analyse_group(files, analyse))


class Run:
    """Submits tasks, isolates the files of tasks that killed their workers,
    and commits results to the dataset.

    Each file is committed once: no file is in two tasks, and a task's
    results are taken once (its key leaves `running` as they are).

    A dying worker counts against every task it holds, not only the one that
    killed it, so a task that fails that way proves nothing about its files:
    they become suspects, each of which runs alone on the cluster (the others
    wait). A suspect that still kills its workers is the culprit, and the
    only file recorded as failed."""

    def __init__(
        self,
        client: Client,
        dataset: Dataset,
        analyse: Analyse,
        progress: ProgressCallback | None,
        flush_seconds: float,
        flush_files: int,
        *,
        cluster_timeout: float = DEFAULT_CLUSTER_TIMEOUT,
        notice: Callable[[str], None] | None = None,
    ) -> None:
        self.client = client
        self.cluster_timeout = cluster_timeout
        self.notice = notice or _LOGGER.warning
        self.version: str | None = None  # what every worker must state, given to run()
        self.settings: Mapping[str, object] = {}
        self.dataset = dataset
        self.analyse = analyse
        self.progress = progress
        self.flush_seconds = flush_seconds
        self.flush_files = flush_files
        self.pending: list[Tables] = []  # results to commit
        self.pending_rows = 0
        self.new_failures: list[FileResult] = []
        self.failed = 0
        self.done = 0
        self.audio_done = 0.0
        self.queue: Iterator[Sequence[Planned]] = iter(())  # the tasks not submitted yet
        self.queued = 0
        self.suspects: deque[_Task] = deque()
        self.running: dict[Key, tuple[Future[_Output], _Task]] = {}
        self.token = uuid.uuid4().hex[:12]  # keys stay unique on a scheduler shared by many runs
        self.numbers = itertools.count()
        self.peak_workers = len(client.scheduler_info()["workers"])

    def run(
        self,
        groups: Sequence[Sequence[Planned]],
        *,
        version: str | None = None,
        settings: Mapping[str, object] | None = None,
    ) -> None:
        """Runs the tasks; a worker that does not state this korvanel version
        and (when it can tell them) these settings ends the run (EngineError)."""
        self.version, self.settings = version, settings or {}
        # Taken as they are submitted: a corpus of millions is planned as arrays
        # (korvanel_tools.corpus.tasks.Tasks), and its tasks are views of them.
        self.queue, self.queued = iter(groups), len(groups)
        self.files_total, self.audio_total = _totals(groups)
        self.started = self.last_flush = time.monotonic()
        # Results are fetched here, not by as_completed's with_results, which
        # loses a future whose result is lost with its worker and then errs.
        completed = as_completed(loop=self.client.loop)
        window = _Window(self.client)
        keeper = _WorkerKeeper(self.client)
        try:
            for address, statement in self.client.run(worker_statement, self.analyse).items():
                self._check(statement, address)
            self._report()
            self._submit(completed, window.size())
            self._await_first_worker()
            for together in completed.batches():
                self._finish_all(together)
                self._submit(completed, window.size())
                if self._flush_due():
                    self._flush()
                self._report()
        finally:
            keeper.stop()
            self.client.cancel([future for future, _ in self.running.values()])
            self._flush()

    def _finish_all(self, together: list[Future[_Output]]) -> None:
        """The results of the tasks that completed together, fetched in
        gathers of up to _GATHER_FILES files, each committed when due; should
        a gather fail (a result lost with its worker meanwhile), each of its
        tasks on its own."""
        rest = [future for future in together if future.status != "finished"]
        for chunk in self._chunks([future for future in together if future.status == "finished"]):
            if not self._gather(chunk):
                rest.extend(chunk)
            if self._flush_due():
                self._flush()
            self._report()  # and the failures reported let go
        for future in rest:
            self._finish(future)

    def _chunks(self, futures: list[Future[_Output]]) -> Iterator[list[Future[_Output]]]:
        chunk: list[Future[_Output]] = []
        files = 0
        for future in futures:
            size = len(self.running[future.key][1].files)
            if chunk and files + size > _GATHER_FILES:
                yield chunk
                chunk, files = [], 0
            chunk.append(future)
            files += size
        if chunk:
            yield chunk

    def _gather(self, futures: list[Future[_Output]]) -> bool:
        """Collects the tasks' results in one gather; False if it failed."""
        try:
            outputs = self.client.gather(futures)
        except Exception:
            return False
        batches = []
        # At once, not when the futures are collected: a result still held
        # on a worker would be computed again should that worker die.
        for future, (statement, batch) in zip(futures, outputs, strict=True):
            future.release()
            _, task = self.running.pop(future.key)
            self._check(statement, statement.where)
            batches.append(batch)
            self.audio_done += task.audio_seconds
        # Into Arrow once for the lot: a task's rows alone cost about a millisecond.
        self._collect(Batch.joined(batches))
        return True

    def _finish(self, future: Future[_Output]) -> None:
        _, task = self.running.pop(future.key)
        if future.cancelled():
            raise EngineError("the cluster cancelled the work (its scheduler went away or was restarted)")
        try:
            statement, batch = future.result()
        except Exception as error:  # the task, not a file, failed: the worker died, mostly
            self._isolate(task, _task_failure(error))
            return
        finally:
            # At once, not when the future is collected: a result still held
            # on a worker would be computed again should that worker die.
            future.release()
        self._check(statement, statement.where)
        self._collect(batch)
        self.audio_done += task.audio_seconds

    def _check(self, statement: WorkerStatement, worker: str) -> None:
        """Refuses a worker (ends the run) that computes otherwise than this scan records."""
        if self.version is None:
            return
        difference = statement.difference(self.version, self.settings)
        if difference is not None:
            raise EngineError(
                f"refusing the worker {worker}: it {difference}; start every worker from the same "
                "installation as this scan"
            )

    def _submit(self, completed: Any, window: int) -> None:
        if self.suspects:  # one at a time, once the others are done
            if not self.running:
                self._await_workers()
                self._send(self.suspects.popleft(), completed)
            return
        count = min(self.queued, window - len(self.running))
        tasks = [_Task(next(self.queue)) for _ in range(count)]
        self.queued -= count
        if tasks:  # in one message to the scheduler
            keys = [f"korvanel-scan-{self.token}-{next(self.numbers)}" for _ in tasks]
            files = [TaskFiles.of(task.files) for task in tasks]
            futures = self.client.map(analyse_task, files, analyse=self.analyse, key=keys, pure=False)
            for future, task in zip(futures, tasks, strict=True):
                self.running[future.key] = (future, task)
            completed.update(futures)

    def _await_first_worker(self) -> None:
        """With tasks submitted (a cluster that starts workers on demand sees
        them), waits up to cluster_timeout for a worker, saying so at once."""
        if self.client.scheduler_info()["workers"]:
            return
        address = self.client.scheduler.address if self.client.scheduler is not None else "?"
        self.notice(f"waiting up to {self.cluster_timeout:g} s for a worker to join the cluster at {address}")
        try:
            self.client.wait_for_workers(1, timeout=self.cluster_timeout)
        except TimeoutError:
            raise EngineError(
                f"no worker joined the cluster at {address} within {self.cluster_timeout:g} s"
            ) from None

    def _await_workers(self) -> None:
        """Waits (a while) for the workers that died to be back: a suspect sent to
        a worker still starting up may see it fail for reasons of its own."""
        self.peak_workers = max(self.peak_workers, len(self.client.scheduler_info()["workers"]))
        with contextlib.suppress(TimeoutError):
            self.client.wait_for_workers(self.peak_workers, timeout=_WORKERS_BACK_SECONDS)

    def _send(self, task: _Task, completed: Any) -> None:
        future = self.client.submit(
            analyse_task,
            TaskFiles.of(task.files),
            self.analyse,
            pure=False,
            key=f"korvanel-scan-{self.token}-{next(self.numbers)}",
        )
        self.running[future.key] = (future, task)
        completed.add(future)

    def _collect(self, batch: Batch) -> None:
        self.pending.append(Tables.of(batch))
        self.pending_rows += batch.rows
        self.done += batch.rows
        self.failed += len(batch.failures)
        self.new_failures.extend(batch.failures)

    def _isolate(self, task: _Task, reason: str) -> None:
        again = after_death(list(task.files), ran_alone=task.suspect)
        if again:
            self.suspects.extend(_Task(files, suspect=True) for files in again)
            return
        file = task.files[0]
        self._collect(Batch.of([FileResult(file.file, file.stat, error=reason)]))
        self.audio_done += file.duration_seconds

    def _flush_due(self) -> bool:
        return self.pending_rows >= self.flush_files or (
            bool(self.pending) and time.monotonic() - self.last_flush >= self.flush_seconds
        )

    def _flush(self) -> None:
        tables, self.pending, self.pending_rows = self.pending, [], 0
        if tables:
            self.dataset.commit(Tables.joined(tables))
        self.last_flush = time.monotonic()

    def _report(self) -> None:
        if self.progress is not None:
            self.progress(
                ScanProgress(
                    files_total=self.files_total,
                    files_done=self.done,
                    files_failed=self.failed,
                    audio_seconds_total=self.audio_total,
                    audio_seconds_done=self.audio_done,
                    elapsed_seconds=time.monotonic() - self.started,
                    new_failures=tuple(self.new_failures),
                )
            )
        self.new_failures.clear()


class _Window:
    """How many tasks to keep submitted: a few per thread of the cluster as it is now."""

    def __init__(self, client: Client) -> None:
        self.client = client
        self.checked = float("-inf")
        self.threads = 0

    def size(self) -> int:
        now = time.monotonic()
        if now - self.checked >= _THREADS_REFRESH_SECONDS:
            self.threads = cluster_threads(self.client)
            self.checked = now
        return max(_MIN_WINDOW, _WINDOW_PER_THREAD * self.threads)


class _WorkerKeeper:
    """Starts anew, every few seconds, the workers that a cluster object of
    this process (LocalCluster, dask-jobqueue's clusters) has lost.

    A nanny restarts a worker that dies, but not one that dies while being
    restarted (given a fatal file at once); the cluster then drops that
    worker for good, and a run could wait for ever. scale() to the same size
    starts every worker missing from the cluster's list of workers."""

    def __init__(self, client: Client) -> None:
        cluster = getattr(client, "cluster", None)
        self.stopped = threading.Event()
        if isinstance(cluster, SpecCluster):
            self.thread = threading.Thread(target=self._keep, args=(cluster,), daemon=True)
            self.thread.start()

    def _keep(self, cluster: SpecCluster) -> None:
        while not self.stopped.wait(_REVIVE_SECONDS):
            if cluster.status == Status.running:
                cluster.scale(len(cluster.worker_spec))

    def stop(self) -> None:
        self.stopped.set()


def _task_failure(error: BaseException) -> str:
    if isinstance(error, KilledWorker):
        deaths = error.allowed_failures + 1
        return worker_died(f"{deaths} times (a crash, or memory exhausted)")
    return f"analysis failed on the cluster ({type(error).__name__}: {error})"


def _totals(groups: Sequence[Sequence[Planned]]) -> tuple[int, float]:
    """The files and audio seconds of the tasks, adding as the tasks would."""
    if isinstance(groups, Tasks):
        return groups.files_total, sequential_sum(groups.seconds)
    return sum(map(len, groups)), sum(_Task(files).audio_seconds for files in groups)


def cluster_threads(client: Client) -> int:
    return sum(client.nthreads().values())
