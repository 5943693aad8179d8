"""A process pool that outlives its workers' deaths.

`WorkerPool` is a concurrent.futures.Executor: `submit(fn, *args)` returns a
Future. Each worker runs one task at a time and has the next one waiting in
its pipe, so it never idles between tasks. When a worker dies (SIGKILL, the
out-of-memory killer, a crash in native code), the task it was running fails
with WorkerDied naming how it died, the tasks queued behind it go to other
workers, and a fresh worker takes its place. (multiprocessing.Pool waits
forever for such a task; ProcessPoolExecutor fails every pending task and
refuses new ones.)

With fork_now, all max_workers workers are forked at once from the calling
thread, which must then be the process's only one (forking a process with
threads can deadlock the child): they start in milliseconds with everything
the caller imported. Other workers (all of them without fork_now, and every
replacement) come from a fork server that has imported `preload` once, so
starting one costs a fork, not an interpreter start. Workers never act on
SIGINT, SIGTERM or SIGHUP, which reach the whole process group: the parent
decides, and `terminate()` ends them at once. fn, its arguments and its
result travel pickled, so fn must be importable by name.
"""

from __future__ import annotations

import atexit
import contextlib
import itertools
import multiprocessing
import os
import signal
import threading
from collections import deque
from collections.abc import Callable, Sequence
from concurrent.futures import Executor, Future
from dataclasses import dataclass, field
from multiprocessing.connection import Connection, wait
from multiprocessing.process import BaseProcess
from typing import Any

# Signals meant for the parent alone: blocked in the thread that starts
# workers, so that the fork server and every worker inherit them blocked from
# their first instruction, then ignored by the workers.
PARENT_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
_DEPTH = 2  # tasks in one worker's pipe: the running one and the next
_STOP_SECONDS = 5.0  # how long a worker told to stop may take before it is killed


class WorkerDied(Exception):
    """The worker running a task ended before it answered."""

    def __init__(self, exitcode: int | None, how: str | None = None) -> None:
        self.exitcode = exitcode
        self.how = how or _how_it_ended(exitcode)
        super().__init__(f"the worker running it died: {self.how}")


class PoolTerminated(Exception):
    """The task was still running or queued when the pool was terminated."""


def _how_it_ended(exitcode: int | None) -> str:
    if exitcode is None:
        return "it closed its pipe"
    if exitcode < 0:
        return f"signal {-exitcode}"
    return f"exit status {exitcode}"


@dataclass
class _Task:
    number: int
    future: Future[Any]
    fn: Callable[..., Any]
    args: tuple[Any, ...]
    kwargs: dict[str, Any]
    started: bool = False  # its future is running; it may go back to the queue after a death


@dataclass
class _Worker:
    process: BaseProcess
    connection: Connection
    running: deque[_Task] = field(default_factory=deque)  # in the order the worker takes them
    # Its pipe broke: it is dying, gets no more tasks and is buried once its sentinel fires.
    broken: bool = False


class WorkerPool(Executor):
    """Runs tasks in up to max_workers processes; see the module's description."""

    def __init__(
        self,
        max_workers: int,
        *,
        preload: Sequence[str] = (),
        initializer: Callable[[], None] | None = None,
        fork_now: bool = False,
    ) -> None:
        if max_workers < 1:
            raise ValueError(f"max_workers must be at least 1, got {max_workers}")
        self._max_workers = max_workers
        self._initializer = initializer
        methods = multiprocessing.get_all_start_methods()
        self._context: Any = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
        if preload and hasattr(self._context, "set_forkserver_preload"):
            self._context.set_forkserver_preload(list(preload))
        self._lock = threading.Lock()
        self._queue: deque[_Task] = deque()
        self._numbers = itertools.count()
        self._stopping = False
        self._terminating = False
        self._workers: list[_Worker] = []
        self._wake_read, self._wake_write = os.pipe()
        os.set_blocking(self._wake_read, False)
        os.set_blocking(self._wake_write, False)
        self._wake_open = True
        self._manager: threading.Thread | None = None
        atexit.register(self._kill_workers)
        if fork_now and "fork" in methods:
            self._fork_workers()

    def _fork_workers(self) -> None:
        """All workers, forked from this thread with the parent's signals blocked
        until each has set them aside."""
        context = multiprocessing.get_context("fork")
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, PARENT_SIGNALS)
        try:
            for _ in range(self._max_workers):
                self._start_worker(context)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Future[Any]:
        future: Future[Any] = Future()
        with self._lock:
            if self._stopping:
                raise RuntimeError("cannot submit to a pool that is shut down")
            self._queue.append(_Task(next(self._numbers), future, fn, args, kwargs))
            if self._manager is None:
                self._manager = threading.Thread(target=self._manage, name="korvanel-pool", daemon=True)
                self._manager.start()
        self._wake()
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """Stops taking tasks; the workers end once the queued ones are done
        (cancel_futures drops those not yet running)."""
        with self._lock:
            self._stopping = True
            if cancel_futures:
                for task in self._queue:
                    task.future.cancel()
                self._queue.clear()
        self._finish(wait)

    def terminate(self) -> None:
        """Kills the workers now; every unfinished task fails with PoolTerminated."""
        with self._lock:
            self._stopping = self._terminating = True
        self._finish(wait=True)

    def _finish(self, wait: bool) -> None:
        self._wake()
        manager = self._manager
        if manager is None:
            self._close_wake_pipe()
        elif wait:
            manager.join()

    def _wake(self) -> None:
        with self._lock:
            if self._wake_open:
                with contextlib.suppress(BlockingIOError):  # already awake
                    os.write(self._wake_write, b"\0")

    # Everything below runs in the manager thread, the only one that touches workers.

    def _manage(self) -> None:
        self._block_parent_signals()
        try:
            while not self._should_end():
                self._dispatch()
                self._handle(
                    wait(
                        [self._wake_read]
                        + [worker.connection for worker in self._workers if not worker.broken]
                        + [worker.process.sentinel for worker in self._workers]
                    )
                )
        except BaseException as error:  # the pool cannot go on; no future may wait forever
            with self._lock:
                self._fail_everything(error)
        finally:
            self._stop_workers()
            self._close_wake_pipe()

    def _block_parent_signals(self) -> None:
        """Blocks them in this thread, which starts every process."""
        signal.pthread_sigmask(signal.SIG_BLOCK, PARENT_SIGNALS)

    def _should_end(self) -> bool:
        with self._lock:
            if self._terminating:
                self._fail_everything(PoolTerminated("the pool was terminated"))
                return True
            idle = not self._queue and not any(worker.running for worker in self._workers)
            return self._stopping and idle

    def _dispatch(self) -> None:
        while True:
            with self._lock:
                if not self._queue:
                    return
                try:
                    worker = self._worker_with_room()
                except (OSError, EOFError) as error:  # the fork server died, or no process can be made
                    task = self._queue.popleft()
                    if task.started or task.future.set_running_or_notify_cancel():
                        reason = f"it could not be started ({error or type(error).__name__})"
                        task.future.set_exception(WorkerDied(None, reason))
                    continue
                if worker is None:
                    return
                task = self._queue.popleft()
            if task.started or task.future.set_running_or_notify_cancel():
                task.started = True
                self._send(worker, task)

    def _worker_with_room(self) -> _Worker | None:
        """The least busy worker, a new one while an idle worker is missing, or None when all are full."""
        alive = [worker for worker in self._workers if not worker.broken]
        least_busy = min(alive, key=lambda worker: len(worker.running), default=None)
        if least_busy is not None and not least_busy.running:
            return least_busy
        if len(alive) < self._max_workers:
            return self._start_worker()
        if least_busy is not None and len(least_busy.running) < _DEPTH:
            return least_busy
        return None

    def _start_worker(self, context: Any = None) -> _Worker:
        context = context or self._context
        if context.get_start_method() != "fork":
            _start_resource_tracker()
        parent_end, worker_end = context.Pipe()
        # A forked worker holds copies of the parent's ends of every pipe; it
        # closes them, or it would never see its parent go away.
        inherited = []
        if context.get_start_method() == "fork":
            inherited = [worker.connection.fileno() for worker in self._workers]
            inherited += [parent_end.fileno(), self._wake_read, self._wake_write]
        process = context.Process(
            target=_serve, args=(worker_end, self._initializer, inherited), name="korvanel-worker"
        )
        process.start()
        worker_end.close()
        worker = _Worker(process, parent_end)
        self._workers.append(worker)
        return worker

    def _send(self, worker: _Worker, task: _Task) -> None:
        try:
            worker.connection.send((task.number, task.fn, task.args, task.kwargs))
        except (BrokenPipeError, ConnectionResetError):  # it died; its sentinel tells how
            worker.broken = True  # or the next dispatch would pick it again, forever
            with self._lock:
                self._queue.appendleft(task)
            return
        except Exception as error:  # the task itself cannot be pickled
            task.future.set_exception(error)
            return
        worker.running.append(task)

    def _handle(self, ready: list[Any]) -> None:
        if self._wake_read in ready:
            try:
                while os.read(self._wake_read, 4096):
                    pass
            except BlockingIOError:
                pass
        for worker in list(self._workers):
            # An answer sent just before dying is taken before the death is noticed.
            if worker.connection in ready or worker.process.sentinel in ready:
                self._take_answers(worker)
            if worker.process.sentinel in ready:
                self._bury(worker)

    def _take_answers(self, worker: _Worker) -> None:
        try:
            while worker.running and worker.connection.poll():
                number, succeeded, value = worker.connection.recv()
                task = worker.running.popleft()
                assert task.number == number, "a worker answers its tasks in order"
                if succeeded:
                    task.future.set_result(value)
                else:
                    task.future.set_exception(value)
        except (EOFError, OSError):
            pass  # it died while answering; the sentinel is ready and _bury follows

    def _bury(self, worker: _Worker) -> None:
        worker.process.join()
        self._workers.remove(worker)
        worker.connection.close()
        if worker.running:
            worker.running.popleft().future.set_exception(WorkerDied(worker.process.exitcode))
        with self._lock:  # the tasks waiting behind it go first to the next worker
            self._queue.extendleft(reversed(worker.running))
        worker.running.clear()

    def _fail_everything(self, error: BaseException) -> None:
        """Fails every task not yet answered (the caller holds the lock or is the last user)."""
        waiting = [task for worker in self._workers for task in worker.running] + list(self._queue)
        self._queue.clear()
        for worker in self._workers:
            worker.running.clear()
        for task in waiting:
            if task.future.done() or not (task.started or task.future.set_running_or_notify_cancel()):
                continue  # answered, or cancelled by its owner
            task.future.set_exception(error)

    def _stop_workers(self) -> None:
        if self._terminating:
            self._kill_workers()
        for worker in self._workers:
            with contextlib.suppress(OSError):
                worker.connection.send(None)
        for worker in self._workers:
            worker.process.join(_STOP_SECONDS)
            if worker.process.exitcode is None:
                worker.process.kill()
                worker.process.join()
            worker.connection.close()
        self._workers.clear()
        atexit.unregister(self._kill_workers)

    def _kill_workers(self) -> None:
        for worker in list(self._workers):
            if worker.process.exitcode is None:
                worker.process.kill()

    def _close_wake_pipe(self) -> None:
        with self._lock:
            if self._wake_open:
                self._wake_open = False
                os.close(self._wake_read)
                os.close(self._wake_write)


def _start_resource_tracker() -> None:
    """Started at the first worker that does not come from a fork of this
    process, not with the pool: it is an interpreter of its own, which a pool
    whose workers never die never needs. multiprocessing starts it before the
    fork server, and it unblocks the parent's signals on its way, so it is
    started first and they are blocked again."""
    from multiprocessing import resource_tracker

    resource_tracker.ensure_running()
    signal.pthread_sigmask(signal.SIG_BLOCK, PARENT_SIGNALS)


def _serve(connection: Connection, initializer: Callable[[], None] | None, inherited: list[int]) -> None:
    """A worker's life: answers tasks in order until told to stop or the parent goes away."""
    for number in PARENT_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    for descriptor in inherited:
        with contextlib.suppress(OSError):
            os.close(descriptor)
    if initializer is not None:
        initializer()
    while True:
        try:
            message = connection.recv()
        except (EOFError, OSError):
            return
        if message is None:
            return
        number, fn, args, kwargs = message
        try:
            answer = (number, True, fn(*args, **kwargs))
        except BaseException as error:
            answer = (number, False, error)
        try:
            connection.send(answer)
        except (BrokenPipeError, ConnectionResetError):
            return
        except Exception as error:  # the result or exception cannot be pickled
            connection.send(
                (number, False, RuntimeError(f"the task's answer cannot be sent back: {error!r}"))
            )
