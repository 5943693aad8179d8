"""The work of a scan: which files, in which tasks, and what a worker does with a task.

The client plans (`plan`): it reads each file's size, modification time and
duration from its header, then groups files into tasks of about
`task_seconds` of audio each, so that scheduling costs little against the
analysis even for many short files. A task travels as `TaskFiles`, its
names in one bytes object. A worker runs `analyse_group` on one task: it
reads each file itself from the shared path (the client never ships audio)
and returns a small `FileResult` per file, never raising for a bad file. A
worker's `WorkerStatement` gives the version of korvanel it runs and the
settings it computes with, which the client compares with the scan's own.
"""

from __future__ import annotations

import functools
import os
import socket
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

from korvanel_tools._version import __version__
from korvanel_tools.batching import tasks_of
from korvanel_tools.corpus.defaults import MAX_TASK_FILES
from korvanel_tools.detection import detect_file
from korvanel_tools.failures import failure_reason
from korvanel_tools.refine.presets import DEFAULT_PRESET, Preset, get
from korvanel_tools.results import Detection

Analyse = Callable[[str], Detection]
# For grouping only, when a header cannot be read: 16 kHz 16-bit mono.
_BYTES_PER_SECOND_GUESS = 32000
# Headers and stats are read in runs of files. On a local disk a header takes
# about 0.1 ms, and threads only contend for the interpreter lock (4 threads
# took twice as long as one for 2,000 WAV headers), so the first run is read
# in this thread; where it took over _SLOW_HEADER_SECONDS a file (shared
# storage, where latency rather than CPU limits), threads read the rest.
_HEADER_RUN = 256
_SLOW_HEADER_SECONDS = 0.001
_HEADER_THREADS = 16


@dataclass(frozen=True, slots=True)
class FileStat:
    """A file's identity for resuming: it is analysed again when either changes."""

    size: int
    mtime_ns: int


MISSING = FileStat(-1, -1)


@dataclass(frozen=True, slots=True)
class Planned:
    """One input: the path as given, its stat and duration."""

    file: str
    stat: FileStat
    duration_seconds: float


@dataclass(frozen=True, slots=True)
class TaskFiles:
    """A task's files as the scheduler carries them: the names as given in
    one bytes object (NUL cannot occur in a path) and the folder relative
    names start from. One object instead of a list of paths, because the
    scheduler walks every element of a task's arguments in search of
    dependencies, and pickles them one by one."""

    names: bytes
    base: str

    @staticmethod
    def of(files: Iterable[Planned]) -> TaskFiles:
        return TaskFiles(b"\0".join(os.fsencode(file.file) for file in files), os.getcwd())

    def pairs(self) -> list[tuple[str, str]]:
        """Each file's (name as given, path to open): the path as
        os.path.abspath gives it in the client's folder."""
        names = [os.fsdecode(name) for name in self.names.split(b"\0")]
        return [(name, os.path.normpath(os.path.join(self.base, name))) for name in names]


@dataclass(frozen=True, slots=True)
class SegmentRow:
    start: int
    end: int
    start_seconds: float
    end_seconds: float
    level: float
    channel: int | None = None  # from 1 for a chosen channel; None for the mix


@dataclass(frozen=True, slots=True)
class FileResult:
    """One file's row: a detection's summary with its segments, or the reason it failed."""

    file: str
    stat: FileStat
    error: str | None = None
    do_sad: tuple[int, ...] | None = None
    sample_rate: int | None = None
    num_samples: int | None = None
    duration_seconds: float | None = None
    speech_seconds: float | None = None
    segments: tuple[SegmentRow, ...] = ()

    @property
    def failed(self) -> bool:
        return self.error is not None


@dataclass(frozen=True, slots=True)
class WorkerStatement:
    """What a process computes with: its korvanel version and the settings of
    the scan's analysis as its own installation resolves them (None for an
    analysis other than detect_file, whose settings it cannot tell)."""

    version: str
    settings: Mapping[str, object] | None
    where: str = ""  # host and process, to name the worker

    def difference(self, version: str, settings: Mapping[str, object]) -> str | None:
        """How this worker differs from a scan of this version and these
        settings, as a phrase ("runs korvanel 0.2.0, ..."), or None."""
        if self.version != version:
            return f"runs korvanel {self.version}, this scan {version}"
        if self.settings is None or dict(self.settings) == dict(settings):
            return None
        differing = sorted(set(self.settings) | set(settings), key=str)
        shown = ", ".join(
            f"{name} {self.settings.get(name)!r} where this scan records {settings.get(name)!r}"
            for name in differing
            if self.settings.get(name) != settings.get(name)
        )
        return f"computes with other settings ({shown})"


def analysis_settings(analyse: Analyse) -> dict[str, object] | None:
    """The settings detect_file (or a partial of it given only a preset)
    computes with, as recorded in a dataset; None for another function."""
    function: object = analyse
    keywords: dict[str, object] = {}
    if isinstance(analyse, functools.partial) and not analyse.args:
        function, keywords = analyse.func, dict(analyse.keywords)
    if function is not detect_file or set(keywords) - {"preset"}:
        return None
    preset = keywords.get("preset") or DEFAULT_PRESET
    if isinstance(preset, str):
        preset = get(preset)
    return preset.to_dict() if isinstance(preset, Preset) else None


def worker_statement(analyse: Analyse) -> WorkerStatement:
    """This process's statement for a scan analysing with analyse."""
    return WorkerStatement(__version__, analysis_settings(analyse), f"{socket.gethostname()}:{os.getpid()}")


def stat_of(path: str) -> FileStat:
    try:
        status = os.stat(path)
    except OSError:
        return MISSING  # the worker reports why when it tries to read it
    return FileStat(status.st_size, status.st_mtime_ns)


def plan(files: Sequence[str], keep: Callable[[str, FileStat], bool]) -> list[Planned]:
    """The inputs that keep accepts (given the path and its current stat),
    with their durations, in input order."""
    runs = [files[at : at + _HEADER_RUN] for at in range(0, len(files), _HEADER_RUN)]
    if not runs:
        return []
    started = time.perf_counter()
    first = _plan_run(runs[0], keep)
    if time.perf_counter() - started < _SLOW_HEADER_SECONDS * len(runs[0]):
        return first + [file for run in runs[1:] for file in _plan_run(run, keep)]
    with ThreadPoolExecutor(_HEADER_THREADS) as pool:
        planned = pool.map(lambda run: _plan_run(run, keep), runs[1:])
        return first + [file for run in planned for file in run]


def _plan_run(files: Sequence[str], keep: Callable[[str, FileStat], bool]) -> list[Planned]:
    chosen = [(file, stat_of(file)) for file in files]
    return [Planned(file, stat, header_duration(file, stat)) for file, stat in chosen if keep(file, stat)]


def header_duration(path: str, stat: FileStat) -> float:
    """The duration in seconds from the file's header, or a guess from its size."""
    try:
        import soundfile

        with soundfile.SoundFile(path) as header:  # info() also formats a log nothing here reads
            return float(header.frames) / float(header.samplerate)
    except Exception:  # unreadable or no soundfile: the guess only sizes a task
        return max(stat.size, 0) / _BYTES_PER_SECOND_GUESS


def group(files: Iterable[Planned], task_seconds: float) -> list[list[Planned]]:
    """Consecutive files in tasks of up to task_seconds of audio and
    MAX_TASK_FILES files (a longer file alone; see korvanel_tools.batching),
    longest tasks first so that the long ones do not trail."""
    groups = list(tasks_of(files, _duration, max_size=task_seconds, max_items=MAX_TASK_FILES))
    groups.sort(key=lambda task: -sum(file.duration_seconds for file in task))
    return groups


def analyse_group(files: TaskFiles, analyse: Analyse) -> list[FileResult]:
    """Runs on a worker: each file's result, in order."""
    return [analyse_one(file, location, analyse) for file, location in files.pairs()]


def analyse_one(file: str, location: str, analyse: Analyse) -> FileResult:
    stat = stat_of(location)  # before reading: a change while reading shows on the next run
    try:
        detection = analyse(location)
    except Exception as error:  # one odd file must not end a task
        return FileResult(file, stat, error=failure_reason(error))
    segments = tuple(
        SegmentRow(s.start, s.end, s.start_seconds, s.end_seconds, s.level, s.channel)
        for s in detection.segments
    )
    return FileResult(
        file,
        stat,
        do_sad=tuple(detection.do_sad),
        sample_rate=detection.sample_rate,
        num_samples=detection.num_samples,
        duration_seconds=detection.duration_seconds,
        speech_seconds=sum(s.end_seconds - s.start_seconds for s in segments),
        segments=segments,
    )


def _duration(file: Planned) -> float:
    return file.duration_seconds
