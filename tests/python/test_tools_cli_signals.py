"""The korvanel command when workers die, signals arrive and a terminal watches."""

from __future__ import annotations

import contextlib
import json
import os
import pty
import re
import signal
import subprocess
import sys
import time
import tomllib
from collections.abc import Iterator
from pathlib import Path

import pytest
from test_tools_cli import COMMAND, ROOT, example_pcm, json_records, write_wav

import korvanel_tools


def short_wavs(folder: Path, count: int, samples: int = 20000) -> list[Path]:
    pcm = example_pcm()
    return [write_wav(folder / f"{n:03}.wav", pcm[:samples], 16000) for n in range(count)]


@contextlib.contextmanager
def held_fifo(path: Path) -> Iterator[Path]:
    """A FIFO that the test keeps open without writing: a reader blocks on it for good."""
    os.mkfifo(path)
    keeper = os.open(path, os.O_RDWR)
    try:
        yield path
    finally:
        os.close(keeper)


def processes_reading(path: Path) -> list[int]:
    """The processes other than this one with path open."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        with contextlib.suppress(OSError):
            if any(os.readlink(fd) == str(path) for fd in (entry / "fd").iterdir()):
                found.append(int(entry.name))
    return found


def wait_for(condition, seconds: float = 60.0):  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out")


def start(*args: str | Path, cwd: Path | None = None) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [str(COMMAND), *map(str, args)],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,  # a process group of its own, as a shell's job
    )


def group_is_gone(group: int) -> bool:
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return True
    return False


def test_a_killed_worker_fails_its_file_and_the_run_goes_on(tmp_path: Path) -> None:
    before, after = short_wavs(tmp_path, 2)
    with held_fifo(tmp_path / "stuck.wav") as stuck:
        process = start("-j", "2", "-f", "json", before, stuck, after)
        (worker,) = wait_for(lambda: processes_reading(stuck))
        os.kill(worker, signal.SIGKILL)
        stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 1
    assert stderr == f"korvanel: {stuck}: the worker analysing it died: signal 9\n"
    records = json_records(stdout)
    assert [record["file"] for record in records] == [str(before), str(stuck), str(after)]
    assert records[1]["error"] == "the worker analysing it died: signal 9"
    assert records[0]["speech_found"] is not None and records[2]["do_sad"] == records[0]["do_sad"]


def test_a_death_in_a_batch_is_told_of_the_file_that_caused_it(tmp_path: Path) -> None:
    """With many files a task holds several; the files of a batch whose
    worker died go again one by one, and only the culprit fails."""
    inputs = short_wavs(tmp_path, 64, samples=16000)
    with held_fifo(tmp_path / "stuck.wav") as stuck:
        arguments = [*inputs[:30], stuck, *inputs[30:]]
        process = start("-j", "2", "-f", "json", *arguments)
        killed: set[int] = set()
        while process.poll() is None:  # the batch's worker, then the file's own
            for pid in processes_reading(stuck):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
                killed.add(pid)
            time.sleep(0.05)
        stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 1 and len(killed) == 2
    assert stderr == f"korvanel: {stuck}: the worker analysing it died: signal 9\n"
    records = json_records(stdout)
    assert [record["file"] for record in records] == [str(path) for path in arguments]
    assert [record for record in records if "error" in record] == [
        {"file": str(stuck), "error": "the worker analysing it died: signal 9"}
    ]


@pytest.mark.parametrize("to_group", [False, True], ids=["to-the-command", "to-its-group"])
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda n: n.name)
def test_an_ending_signal_leaves_nothing_behind(
    tmp_path: Path, number: signal.Signals, to_group: bool
) -> None:
    inputs = short_wavs(tmp_path, 3)
    report = tmp_path / "report.json"
    with held_fifo(tmp_path / "stuck.wav") as stuck:
        process = start("-j", "2", "-f", "json", "-o", report, *inputs, stuck)
        wait_for(lambda: processes_reading(stuck))
        if to_group:
            os.killpg(process.pid, number)
        else:
            os.kill(process.pid, number)
        stdout, stderr = process.communicate(timeout=60)
        wait_for(lambda: group_is_gone(process.pid), 30)
    assert process.returncode == 128 + number
    expected = "interrupted" if number == signal.SIGINT else f"stopped by {number.name}"
    assert stderr == f"korvanel: {expected}\n"
    assert stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([*(p.name for p in inputs), "stuck.wav"])


@pytest.mark.parametrize("moment", ["first-child", "importing-numpy", "workers-running"])
def test_ctrl_c_during_start_up_prints_no_traceback(tmp_path: Path, moment: str) -> None:
    inputs = short_wavs(tmp_path, 40)

    def reached() -> bool:
        with contextlib.suppress(OSError):
            if moment == "importing-numpy":
                return "numpy" in Path(f"/proc/{process.pid}/maps").read_text()
            if moment == "first-child":  # of any of its threads
                tasks = Path(f"/proc/{process.pid}/task").iterdir()
                return any((task / "children").read_text().split() for task in tasks)
            return len(processes_of_group(process.pid)) >= 4  # the command, the fork server, two workers
        return False

    with held_fifo(tmp_path / "stuck.wav") as stuck:  # the run cannot end before the signal
        process = start("-j", "3", "-f", "json", *inputs, stuck)
        wait_for(reached)
        os.killpg(process.pid, signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
    assert "Traceback" not in stderr
    assert (process.returncode, stderr) == (130, "korvanel: interrupted\n")


def processes_of_group(group: int) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            with contextlib.suppress(OSError, IndexError, ValueError):
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                if int(fields[2]) == group:
                    found.append(int(entry.name))
    return found


def test_the_progress_bar_is_cleared_before_report_lines(tmp_path: Path) -> None:
    inputs = short_wavs(tmp_path, 4)
    (tmp_path / "broken.wav").write_bytes(b"RIFF....WAVE")
    leader, follower = pty.openpty()
    process = subprocess.Popen(
        [str(COMMAND), "-j", "2", *map(str, inputs), str(tmp_path / "broken.wav")],
        stdout=follower,
        stderr=follower,
    )
    os.close(follower)
    shown = b""
    with contextlib.suppress(OSError):  # EIO once the command and its workers are gone
        while chunk := os.read(leader, 65536):
            shown += chunk
    os.close(leader)
    assert process.wait(timeout=60) == 1
    text = shown.decode()
    assert "5/5 files" in text
    lines = [line for line in re.split(r"\r\n|\n", text) if line]
    report_lines = [line for line in lines if ".wav" in line]
    assert len(report_lines) == 5, text
    for line in report_lines:  # each starts clean: no bar before it on its line
        visible = line.rsplit("\r\x1b[K", 1)[-1]
        assert visible.startswith((str(tmp_path), "korvanel: " + str(tmp_path))), repr(line)


def test_version_matches_the_project_and_loads_no_numpy() -> None:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert korvanel_tools.__version__ == project["version"]
    probe = "import sys, korvanel_tools.command; print(json.dumps(sorted(sys.modules)))"
    loaded = json.loads(
        subprocess.run(
            [sys.executable, "-c", "import json; " + probe], capture_output=True, text=True, check=True
        ).stdout
    )
    assert not [name for name in loaded if name.split(".")[0] in ("numpy", "importlib_metadata")]
    assert "importlib.metadata" not in loaded
    result = subprocess.run([str(COMMAND), "--version"], capture_output=True, text=True, check=False)
    assert (result.returncode, result.stdout) == (0, f"korvanel {project['version']}\n")


def threads_of(pid: int) -> int:
    status = Path(f"/proc/{pid}/status").read_text()
    return int(next(line.split()[1] for line in status.splitlines() if line.startswith("Threads:")))


def test_no_idle_library_threads_in_the_command_or_its_workers(tmp_path: Path) -> None:
    """numpy's BLAS would start a spinning thread per core in every process;
    the command does no linear algebra."""
    inputs = short_wavs(tmp_path, 2)
    with held_fifo(tmp_path / "stuck.wav") as stuck:
        process = start("-j", "3", "-f", "json", *inputs, stuck)
        (reader,) = wait_for(lambda: processes_reading(stuck))
        others = [pid for pid in processes_of_group(process.pid) if pid != process.pid]
        counts = {pid: threads_of(pid) for pid in [process.pid, *others]}
        process.terminate()
        process.communicate(timeout=60)
    assert reader in others and len(others) >= 3  # the workers, and multiprocessing's resource tracker
    assert counts[process.pid] == 2, counts  # the main thread and the pool's manager
    assert all(counts[pid] == 1 for pid in others), counts


class _Watched:
    pass


def test_a_swallowed_signal_still_ends_the_run_quietly(capfd: pytest.CaptureFixture[str]) -> None:
    """A signal that arrives while a weak reference's callback runs (as import
    machinery's do) raises where nothing can catch it: the interpreter would
    print "Exception ignored in" with a traceback. The run must still end
    with the signal, and print nothing of it."""
    import weakref

    from korvanel_tools.command.framework import raise_if_interrupted, run_command

    def callback(_: object) -> None:
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):  # the handler runs between these steps, inside the callback
            pass

    def body() -> int:
        watched = _Watched()
        reference.append(weakref.ref(watched, callback))
        del watched
        raise_if_interrupted()
        return 0

    reference: list[weakref.ref[_Watched]] = []
    assert run_command("korvanel", body) == 128 + signal.SIGINT
    assert reference[0]() is None
    assert capfd.readouterr().err == "korvanel: interrupted\n"
