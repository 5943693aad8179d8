"""WorkerPool: real worker processes that die, hang, raise and get signals."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import Future
from pathlib import Path

import pytest

from korvanel_tools.pool import PoolTerminated, WorkerDied, WorkerPool


def square(value: int) -> int:
    return value * value


def square_unless_victim(value: int, victims: frozenset[int], how: str) -> int:
    if value in victims:
        if how == "signal":
            os.kill(os.getpid(), signal.SIGKILL)
        os._exit(3)
    return value * value


def fail(message: str) -> None:
    raise LookupError(message)


def pid_after(seconds: float) -> int:
    time.sleep(seconds)
    return os.getpid()


def unpicklable() -> object:
    return threading.Lock()


@pytest.mark.parametrize(
    ("how", "exitcode", "text"), [("signal", -9, "signal 9"), ("exit", 3, "exit status 3")]
)
def test_a_dying_worker_fails_its_task_alone(how: str, exitcode: int, text: str) -> None:
    victims = frozenset({0, 5, 6, 17, 39})
    with WorkerPool(3) as pool:
        futures = [pool.submit(square_unless_victim, value, victims, how) for value in range(40)]
        for value, future in enumerate(futures):
            if value in victims:
                with pytest.raises(WorkerDied) as died:
                    future.result(timeout=60)
                assert died.value.exitcode == exitcode
                assert str(died.value) == f"the worker running it died: {text}"
            else:
                assert future.result(timeout=60) == value * value
        assert pool.submit(square, 12).result(timeout=60) == 144  # fresh workers took over


def test_errors_come_back_as_raised() -> None:
    with WorkerPool(2) as pool:
        with pytest.raises(LookupError, match=r"^missing$"):
            pool.submit(fail, "missing").result(timeout=60)
        with pytest.raises(RuntimeError, match="answer cannot be sent back"):
            pool.submit(unpicklable).result(timeout=60)
        with pytest.raises(Exception, match="pickle"):
            pool.submit(square, threading.Lock()).result(timeout=60)
        assert list(pool.map(square, range(5))) == [0, 1, 4, 9, 16]


def test_workers_ignore_the_parents_signals() -> None:
    with WorkerPool(1) as pool:
        pid = pool.submit(pid_after, 0.0).result(timeout=60)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            os.kill(pid, number)
        assert pool.submit(pid_after, 0.1).result(timeout=60) == pid


def test_terminate_ends_running_and_queued_tasks_at_once() -> None:
    pool = WorkerPool(2)
    pids = [pool.submit(pid_after, 0.0).result(timeout=60) for _ in range(2)]
    futures: list[Future[int]] = [pool.submit(pid_after, 60.0) for _ in range(5)]
    time.sleep(0.3)
    started = time.monotonic()
    pool.terminate()
    assert time.monotonic() - started < 10
    for future in futures:
        with pytest.raises(PoolTerminated):
            future.result(timeout=1)
    for pid in set(pids):
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
    with pytest.raises(RuntimeError, match="shut down"):
        pool.submit(square, 1)


FORKED_POOL = """
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
from test_tools_pool import pid_after, square_unless_victim
from korvanel_tools.pool import WorkerPool, WorkerDied

def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except FileNotFoundError:  # it ended meanwhile
        return None

def children():
    return sum(parent_of(p) == os.getpid() for p in os.listdir("/proc") if p.isdigit())

def main():
    with WorkerPool(2, fork_now=True) as pool:
        forked = {future.result(60) for future in [pool.submit(pid_after, 0.3) for _ in range(2)]}
        print(children())
        try:
            pool.submit(square_unless_victim, 1, frozenset({1}), "signal").result(60)
        except WorkerDied:
            pass
        both = [pool.submit(pid_after, 0.3) for _ in range(2)]  # two at once: the dead one is replaced
        (replacement,) = {future.result(60) for future in both} - forked
        os.kill(replacement, signal.SIGINT)
        time.sleep(0.2)
        os.kill(replacement, 0)  # still there
        print(children())

if __name__ == "__main__":  # the fork server's children import this file again
    main()
"""


def test_a_forked_pool_starts_other_processes_only_to_replace_a_worker(tmp_path: Path) -> None:
    """Forked workers need neither the fork server nor its resource tracker (an
    interpreter each); a replacement comes from the server and, like the
    others, ignores the parent's signals."""
    script = tmp_path / "forked_pool.py"
    script.write_text(FORKED_POOL)
    done = subprocess.run(
        [sys.executable, str(script), str(Path(__file__).parent)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    forked, after = map(int, done.stdout.split())
    assert forked == 2  # the workers alone
    assert after == 3  # the surviving worker, the fork server and its resource tracker
