"""The work of a scan: which files, in which tasks, and what a worker does with a task.

The client plans (`plan`): it reads each file's size, modification time and
duration from its header, then groups files into tasks of about
`task_seconds` of audio each, so that scheduling costs little against the
analysis even for many short files. The plan is held as arrays (`Plan`),
its tasks as slices of it (`Tasks`), so that a corpus of millions of files
costs tens of bytes a file on the client. A task travels as `TaskFiles`, its
names in one bytes object. A worker runs `analyse_group` on one task: it
reads each file itself from the shared path (the client never ships audio)
and returns a small `FileResult` per file, never raising for a bad file. A
worker's `WorkerStatement` gives the version of korvanel it runs and the
settings it computes with, which the client compares with the scan's own.
"""

from __future__ import annotations

import functools
import itertools
import os
import socket
import time
from array import array
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import overload

import numpy as np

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
_CHUNK = 65536  # array values turned into Python objects at a time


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
        names = files.names() if isinstance(files, Plan) else (file.file for file in files)
        return TaskFiles(b"\0".join(map(os.fsencode, names)), os.getcwd())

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


class Plan(Sequence[Planned]):
    """The files chosen for analysis, as arrays: their numbers among the
    inputs, stats and durations (a Planned object is made when asked for)."""

    def __init__(
        self,
        files: Sequence[str],
        at: np.ndarray,
        size: np.ndarray,
        mtime_ns: np.ndarray,
        durations: np.ndarray,
    ) -> None:
        self._files = files
        self._at, self._size, self._mtime_ns, self.durations = at, size, mtime_ns, durations

    @staticmethod
    def of(files: Sequence[str], chosen: Iterable[tuple[int, Planned]]) -> Plan:
        """The plan of the chosen files (each with its number among files), in order."""
        numbers, sizes, mtimes, durations = array("q"), array("q"), array("q"), array("d")
        for number, planned in chosen:  # into arrays at once: the Planned objects pass through
            numbers.append(number)
            sizes.append(planned.stat.size)
            mtimes.append(planned.stat.mtime_ns)
            durations.append(planned.duration_seconds)
        return Plan(
            files,
            np.frombuffer(numbers, np.int64),
            np.frombuffer(sizes, np.int64),
            np.frombuffer(mtimes, np.int64),
            np.frombuffer(durations, np.float64),
        )

    def __len__(self) -> int:
        return len(self._at)

    @overload
    def __getitem__(self, at: int) -> Planned: ...
    @overload
    def __getitem__(self, at: slice) -> Plan: ...
    def __getitem__(self, at: int | slice) -> Planned | Plan:
        if isinstance(at, slice):  # a view, as numpy's slices are
            return Plan(self._files, self._at[at], self._size[at], self._mtime_ns[at], self.durations[at])
        if not -len(self) <= at < len(self):
            raise IndexError(at)
        stat = FileStat(int(self._size[at]), int(self._mtime_ns[at]))
        return Planned(self._files[int(self._at[at])], stat, float(self.durations[at]))

    @property
    def audio_seconds(self) -> float:
        return sequential_sum(self.durations)

    def names(self) -> Iterator[str]:
        # In chunks: the numbers of millions of files as one list of Python ints took 36 bytes a file.
        for start in range(0, len(self._at), _CHUNK):
            yield from map(self._files.__getitem__, self._at[start : start + _CHUNK].tolist())


def sequential_sum(values: np.ndarray) -> float:
    """sum() of the values in order, as a loop over Planned objects would add
    them (numpy's own sum adds pairwise, which rounds otherwise)."""
    total = 0.0
    for start in range(0, len(values), _CHUNK):
        total = sum(values[start : start + _CHUNK].tolist(), total)
    return total


# Given runs of paths and their current stats, whether to analyse each.
Keep = Callable[[Sequence[str], Sequence[FileStat]], Iterable[bool]]


def plan(files: Sequence[str], keep: Keep) -> Plan:
    """The inputs that keep accepts, with their durations, in input order;
    keep is called on runs of files, from several threads on slow storage."""
    runs = range(0, len(files), _HEADER_RUN)
    if not runs:
        return Plan.of(files, ())
    started = time.perf_counter()
    first = _plan_run(files, runs[0], keep)
    if time.perf_counter() - started < _SLOW_HEADER_SECONDS * min(len(files), _HEADER_RUN):
        rest = itertools.chain.from_iterable(_plan_run(files, at, keep) for at in runs[1:])
        return Plan.of(files, itertools.chain(first, rest))
    with ThreadPoolExecutor(_HEADER_THREADS) as pool:
        read = pool.map(lambda at: _plan_run(files, at, keep), runs[1:])
        return Plan.of(files, itertools.chain(first, itertools.chain.from_iterable(read)))


def _plan_run(files: Sequence[str], start: int, keep: Keep) -> list[tuple[int, Planned]]:
    names = files[start : start + _HEADER_RUN]
    stats = [stat_of(file) for file in names]
    return [
        (at, Planned(file, stat, header_duration(file, stat)))
        for (at, file), stat, kept in zip(enumerate(names, start), stats, keep(names, stats), strict=True)
        if kept
    ]


def header_duration(path: str, stat: FileStat) -> float:
    """The duration in seconds from the file's header, or a guess from its size."""
    try:
        import soundfile

        with soundfile.SoundFile(path) as header:  # info() also formats a log nothing here reads
            return float(header.frames) / float(header.samplerate)
    except Exception:  # unreadable or no soundfile: the guess only sizes a task
        return max(stat.size, 0) / _BYTES_PER_SECOND_GUESS


class Tasks(Sequence[Plan]):
    """A plan's files in tasks, each task a slice of the plan; longest tasks first."""

    def __init__(self, files: Plan, starts: np.ndarray, seconds: np.ndarray) -> None:
        self._files = files
        self._order = np.argsort(-seconds, kind="stable")
        self._starts = starts  # each task's first file in files, in order of files; then len(files)
        self.seconds = seconds[self._order]  # each task's audio, longest first

    def __len__(self) -> int:
        return len(self._order)

    @overload
    def __getitem__(self, at: int) -> Plan: ...
    @overload
    def __getitem__(self, at: slice) -> list[Plan]: ...
    def __getitem__(self, at: int | slice) -> Plan | list[Plan]:
        if isinstance(at, slice):
            return [self[index] for index in range(*at.indices(len(self)))]
        task = int(self._order[at])
        return self._files[int(self._starts[task]) : int(self._starts[task + 1])]

    @property
    def files_total(self) -> int:
        return len(self._files)


def group(files: Plan, task_seconds: float) -> Tasks:
    """Consecutive files in tasks of up to task_seconds of audio and
    MAX_TASK_FILES files (a longer file alone; see korvanel_tools.batching),
    longest tasks first so that the long ones do not trail."""
    durations = itertools.chain.from_iterable(
        files.durations[start : start + _CHUNK].tolist() for start in range(0, len(files), _CHUNK)
    )
    lengths, seconds = array("q"), array("d")
    for task in tasks_of(durations, float, max_size=task_seconds, max_items=MAX_TASK_FILES):
        lengths.append(len(task))
        seconds.append(sum(task))
    starts = np.concatenate(([0], np.cumsum(np.frombuffer(lengths, np.int64))))
    return Tasks(files, starts, np.frombuffer(seconds, np.float64))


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
