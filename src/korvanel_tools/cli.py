"""The `korvanel` command: speech times for many audio files.

Each input (file, folder, or glob pattern; see korvanel_tools.inputs) is
read, detected and reported in input order, each file once. A file that
cannot be analysed costs one line on stderr, a record in the JSON and CSV
reports, and a nonzero exit status at the end; the other files are still
processed. Files are analysed in worker processes (korvanel_tools.pool) that
may die without ending the run.

Nothing the command writes is ever half written or written over an input:
every output file is written atomically, outputs that would replace an input
or a file the command did not write are refused, and output folders are
checked before any file is analysed. SIGINT, SIGTERM and SIGHUP end the run
with exit status 128 + the signal's number, temporary files removed.

Start-up stays cheap: numpy and the detector are imported only once there is
a file to analyse.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import io
import json
import os
import re
import signal
import sys
from collections import deque

from korvanel_tools._version import __version__
from korvanel_tools.atomic import atomic_text
from korvanel_tools.inputs import Found, Identity, Problem, os_reason
from korvanel_tools.inputs import expand_inputs as expand_arguments

# typing, dataclasses and pathlib stay unimported: they would double the start-up time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Generator, Iterator, Sequence
    from concurrent.futures import Future
    from queue import SimpleQueue
    from typing import IO, Protocol

    from korvanel_tools.audio import Int16Array
    from korvanel_tools.detection import Detection, Segment
    from korvanel_tools.pool import WorkerPool
    from korvanel_tools.presets import Preset

    NameStyle = Callable[[str], str]

    class _ReportWriter(Protocol):
        def write(self, path: str, detection: Detection) -> None: ...

        def write_error(self, path: str, reason: str) -> None: ...


PROG = "korvanel"
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_BROKEN_PIPE = 0, 1, 2, 141
EXIT_INTERRUPTED = 128 + signal.SIGINT  # SIGTERM and SIGHUP end it with 128 + their numbers
# The command's own formats; korvanel_tools.formats adds the others (see _all_formats).
FORMATS = ("table", "json", "csv", "labels")
# Labels of take.wav go to take.wav.labels.txt: inputs that differ only in
# their extension (take.wav, take.flac) never share a label file.
LABEL_SUFFIX = ".labels.txt"
CSV_FIELDS = ("file", "segment", "start", "end", "start_seconds", "end_seconds", "level")
# The batch report adds the reason a file failed (one row, its other fields empty).
_CSV_REPORT_FIELDS = (*CSV_FIELDS, "error")
# `korvanel NAME ARGS...` hands ARGS to NAME's own entry ("module:function",
# imported only when used, so that start-up stays cheap). A file whose name
# is one of these is given as ./NAME.
SUBCOMMANDS: dict[str, str] = {
    "scan": "korvanel_tools.corpus.command:main",
    "split": "korvanel_tools.speech_audio:split_main",
    "trim": "korvanel_tools.speech_audio:trim_main",
}
# The command does no linear algebra; numpy's BLAS threads would only spin.
_THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "VECLIB_MAXIMUM_THREADS")
_ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Worker processes are forked from a server that imported these once.
_WORKER_PRELOAD = ("numpy", "soundfile", "soxr", "korvanel_tools.detection", "korvanel_tools.cli")
# Below this much audio data in all, starting workers costs more than they
# save (about a quarter second of analysis on one core), so the default runs
# the files in the command's own process.
_SMALL_BATCH_BYTES = 8 * 1024 * 1024
# Results held back for input order: enough that a long file keeps no worker idle.
_WINDOW_PER_WORKER = 64
# Files per task: up to _BATCH_FILES, and at least _BATCHES_PER_WORKER tasks
# per worker in a window, so that the last tasks still spread over the workers.
_BATCH_FILES = 16
# And at most this much audio data per task (about 30 s at 16 kHz, a few tens
# of milliseconds of analysis), unless one file is larger: long files go one
# per task, or a batch of them would keep one worker busy while others idle.
_BATCH_BYTES = 1024 * 1024
_BATCHES_PER_WORKER = 8
_SIGNAL_CHECK_SECONDS = 0.5  # how long a swallowed signal may go unnoticed while workers run
_LABEL_LINE = re.compile(r"\d+\.\d{6}\t\d+\.\d{6}\tspeech\n")
_LABEL_FILE_LIMIT = 64 * 1024 * 1024  # bytes; a label file this command wrote is smaller


class Outcome:
    """One input's result: a detection, or the reason it failed; pcm is the
    detector's input, kept for plotting."""

    __slots__ = ("detection", "error", "path", "pcm")

    def __init__(
        self,
        path: str,
        detection: Detection | None = None,
        error: str | None = None,
        pcm: Int16Array | None = None,
    ) -> None:
        self.path, self.detection, self.error, self.pcm = path, detection, error, pcm


class UsageError(Exception):
    """A command line that cannot be run as given; the message says why."""


class Interrupted(BaseException):
    """A signal that ends the run: SIGINT, SIGTERM or SIGHUP."""

    def __init__(self, signal_number: int) -> None:
        super().__init__(signal_number)
        self.signal_number = signal_number


class OutputError(Exception):
    """One input's output file cannot be written; the message says why."""


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command on argv (default: sys.argv[1:]); returns the exit status."""
    for name in _THREAD_VARIABLES:
        os.environ.setdefault(name, "1")
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments and arguments[0] in SUBCOMMANDS:
        return _run_subcommand(arguments[0], arguments[1:])
    if _asks_for_version(arguments):
        # Answered before the options of formats, shaping and live input are
        # imported: they bring numpy, which costs more than the rest of start-up.
        print(f"{PROG} {__version__}")
        return EXIT_OK
    status = EXIT_FAILED
    with _signals_end_the_run():
        try:
            status = _main(arguments)
        except UsageError as error:
            _report(str(error))
            status = EXIT_USAGE
        except BrokenPipeError:
            # The reader went away (e.g. `| head`); stay quiet like other filters.
            _silence_stdout()
            status = EXIT_BROKEN_PIPE
        except BaseException:
            if not _caught:
                raise
        # Also when the interpreter swallowed the signal's exception, or code
        # turned it into another one (as a failing import does).
        if _caught:
            number = _caught[0]
            _report("interrupted" if number == signal.SIGINT else f"stopped by {signal.Signals(number).name}")
            return 128 + number
    return status


def _asks_for_version(arguments: list[str]) -> bool:
    options = arguments[: arguments.index("--")] if "--" in arguments else arguments
    return "--version" in options


def _main(arguments: list[str]) -> int:
    parser = _parser()
    args = parser.parse_args(arguments)
    from korvanel_tools import formats, live, presets, shaping

    if "" in args.inputs:
        raise UsageError("an empty PATH names nothing (an unset shell variable?)")
    args.shaping = shaping.from_arguments(args, parser)
    # The preset with the explicit settings (shaping included) over it.
    args.preset = presets.from_arguments(args, parser)
    settings = args.preset.to_dict()
    if live.is_live(args):
        return live.run(args, parser, lambda stream: _writer(args.format, stream, _lossless, settings))
    items = expand_arguments(args.inputs)
    files = [item for item in items if isinstance(item, Found)]
    if args.plot is not None and len(items) != 1:
        parser.error(f"--plot draws one file, but {len(items)} inputs were given")
    if args.output is not None and args.format in ("labels", *formats.BESIDE_INPUT):
        parser.error(f"--output does not apply to --format {args.format} (its files go beside each input)")
    _check_outputs(args, files)
    jobs = args.jobs if args.jobs is not None else _default_jobs(files)
    try:
        failed = _run(args, items, jobs)
    except OSError as error:  # the report itself cannot be written
        if isinstance(error, BrokenPipeError):
            raise
        where = "stdout" if args.output is None else _shown(args.output)
        _report(f"cannot write the report to {where}: {os_reason(error)}")
        _silence_stdout()
        return EXIT_FAILED
    return EXIT_FAILED if failed else EXIT_OK


def _run_subcommand(name: str, arguments: list[str]) -> int:
    import importlib

    module_name, function_name = SUBCOMMANDS[name].split(":")
    entry = getattr(importlib.import_module(module_name), function_name)
    status: int = entry(arguments)
    return status


def _parser() -> argparse.ArgumentParser:
    from korvanel_tools import formats, live, presets, shaping

    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Find speech in audio files from its pitch. Reports every speech segment "
        "(start and end in seconds, half-open) and the detector's outer span and mean level.",
        epilog="Exit status: 0 all files analysed, 1 some file failed, 2 usage error, "
        "128+N ended by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).",
    )
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="PATH",
        help="audio files, folders (searched recursively) or glob patterns; - for standard input",
    )
    parser.add_argument(
        "-f",
        "--format",
        choices=_all_formats(),
        default="table",
        help="table (default), json (JSON lines, one object per file), csv (one row per segment), "
        f"labels (Audacity label file NAME{LABEL_SUFFIX} beside each input NAME), {formats.HELP}",
    )
    parser.add_argument("-o", "--output", metavar="FILE", help="write the report to FILE instead of stdout")
    parser.add_argument(
        "--plot",
        metavar="PICTURE",
        help="draw waveform, segments and pitch track of the one input into PICTURE "
        "(format from its suffix: png, svg, pdf, ...)",
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=_positive_int,
        default=None,
        metavar="N",
        help="files analysed in parallel (default: all cores, or one for a few short files)",
    )
    shaping.add_arguments(parser)
    presets.add_arguments(parser)
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    live.add_arguments(parser)
    return parser


def _all_formats() -> tuple[str, ...]:
    from korvanel_tools import formats

    return (*FORMATS, *formats.FORMATS)


def _usable_cores() -> int:
    if hasattr(os, "sched_getaffinity"):  # the cores this process may run on
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _default_jobs(files: list[Found]) -> int:
    return 1 if sum(file.size for file in files) < _SMALL_BATCH_BYTES else _usable_cores()


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number of files, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def expand_inputs(arguments: Sequence[str]) -> tuple[list[str], list[str]]:
    """The files to analyse, in order and each once, and one error message
    for each argument, file or folder that fails (see korvanel_tools.inputs)."""
    items = expand_arguments(arguments)
    return (
        [item.path for item in items if isinstance(item, Found)],
        [f"{item.path}: {item.reason}" for item in items if isinstance(item, Problem)],
    )


# Checks made before anything is analysed.


def _check_outputs(args: argparse.Namespace, files: list[Found]) -> None:
    inputs = {file.identity: file.path for file in files}
    targets: dict[Identity, str] = {}
    for option, target in (("-o", args.output), ("--plot", args.plot)):
        if target is None:
            continue
        _check_target(option, target)
        identity = _identity(target)
        if identity in inputs:
            raise UsageError(f"{option} {_shown(target)} is the input {_shown(inputs[identity])}")
        if identity in targets:
            raise UsageError(f"{option} {_shown(target)} is also {targets[identity]}")
        if identity is not None:
            targets[identity] = option
    if args.plot is not None:
        _check_picture_format(args.plot)
    if args.output is None and sys.stdout is None:
        raise UsageError("stdout is closed: give -o FILE for the report")
    _check_files_beside_inputs(args.format, files, inputs)


def _check_files_beside_inputs(output_format: str, files: list[Found], inputs: dict[Identity, str]) -> None:
    """No input's file may replace an input or another input's file."""
    beside = _beside_input(output_format)
    if beside is None:
        return
    written: dict[str, str] = {}
    for file in files:
        target = beside(file.path)
        identity = _identity(target)
        if identity in inputs:
            victim = _shown(inputs[identity])
            raise UsageError(
                f"the {output_format} file of {_shown(file.path)} would replace the input {victim}"
            )
        key = os.path.normpath(target)
        if key in written:
            raise UsageError(
                f"{_shown(written[key])} and {_shown(file.path)} would both write {_shown(target)}"
            )
        written[key] = file.path


def _beside_input(output_format: str) -> Callable[[str], str] | None:
    """Where the format's file for an input goes, or None when it writes none."""
    if output_format == "labels":
        return label_path
    from korvanel_tools import formats

    chosen = formats.FORMATS.get(output_format)
    if chosen is None or chosen.suffix is None:
        return None
    suffix = chosen.suffix
    return lambda path: os.fspath(formats.beside_input(path, suffix))


def _check_target(option: str, target: str) -> None:
    """Refuses a target that cannot be written: a folder, a missing or read-only folder."""
    shown = _shown(target)
    if os.path.isdir(target):
        raise UsageError(f"{option} {shown} is a folder")
    folder = os.path.dirname(target) or "."
    if not os.path.isdir(folder):
        raise UsageError(f"{option} {shown}: no folder {_shown(folder)}")
    import tempfile

    try:  # the one sure test: make a file there, as the atomic write will
        handle, probe = tempfile.mkstemp(prefix=".korvanel-probe.", dir=folder)
    except OSError as error:
        raise UsageError(f"{option} {shown}: cannot write in {_shown(folder)} ({os_reason(error)})") from None
    os.close(handle)
    os.unlink(probe)


def _check_picture_format(target: str) -> None:
    from korvanel_tools.plot import picture_format

    try:
        picture_format(target)
    except ValueError as error:
        raise UsageError(f"--plot {_shown(target)}: {error}") from None
    except ImportError:
        raise UsageError('--plot needs matplotlib: pip install "korvanel[plot]"') from None


def _identity(path: str) -> Identity | None:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


# The run.


def process(
    path: str,
    keep_pcm: bool = False,
    preset: Preset | None = None,
    progress: Callable[[int, int | None], None] | None = None,
) -> Outcome:
    """Reads and analyses one file as the preset says (default exact), its
    segments shaped as the preset says; never raises for a bad file. keep_pcm
    keeps the detector's input and frame trace for the plot; progress is told
    the frames read so far and the total after each block."""
    from korvanel_tools.audio import AudioError, read_audio, to_detector_input
    from korvanel_tools.detection import detect_file
    from korvanel_tools.presets import DEFAULT_PRESET, get

    preset = preset or get(DEFAULT_PRESET)
    try:
        pcm = None
        if keep_pcm:  # the plot draws the detector's input: read it whole
            audio = read_audio(path)
            pcm = to_detector_input(audio)
            detection = preset.analyse(pcm, audio.sample_rate, audio.frames)
        else:
            detection = detect_file(path, preset=preset, progress=progress)
    except AudioError as error:
        return Outcome(path, error=str(error) or "not readable audio")
    except OSError as error:
        return Outcome(path, error=os_reason(error))
    except MemoryError:
        return Outcome(path, error="not enough memory to analyse it")
    except ValueError as error:
        return Outcome(path, error=f"cannot be analysed ({error or type(error).__name__})")
    except Exception as error:  # one odd file must not end a batch
        return Outcome(path, error=_unexpected(error))
    return Outcome(path, detection=detection, pcm=pcm)


def process_for_report(path: str, preset: Preset | None = None) -> Outcome:
    """process() as the worker processes run it: the answer holds what the
    reports use, without the per-frame trace, which is far bigger."""
    outcome = process(path, preset=preset)
    if outcome.detection is None or outcome.detection.frames is None:
        return outcome
    from dataclasses import replace

    return Outcome(outcome.path, replace(outcome.detection, frames=None))


def _run(args: argparse.Namespace, items: list[Found | Problem], jobs: int) -> bool:
    """Processes every input and writes the report; True when any input failed."""
    failed = False
    files = sum(isinstance(item, Found) for item in items)
    with _report_stream(args.output) as stream:
        on_terminal = _is_terminal(stream)
        writer = _writer(args.format, stream, _shown if on_terminal else _lossless, args.preset.to_dict())
        progress = _Progress(files, enabled=_is_terminal(sys.stderr))
        # Closed at once when the run ends early, so that no worker outlives it.
        outcomes = _outcomes(items, jobs, args.plot is not None, args.preset, progress)
        with contextlib.closing(outcomes):
            for outcome in outcomes:
                _raise_if_interrupted()
                try:
                    _deliver(outcome, writer, progress, on_terminal, args.plot)
                except OutputError as error:
                    failed = True
                    with progress.hidden():
                        _report(f"{_shown(outcome.path)}: {error}")
                        writer.write_error(outcome.path, str(error))
        progress.finish()
    return failed


def _deliver(
    outcome: Outcome, writer: _ReportWriter, progress: _Progress, on_terminal: bool, plot: str | None
) -> None:
    """Reports one outcome; OutputError when it failed or its output cannot be written."""
    if outcome.detection is None:
        raise OutputError(outcome.error or "failed")
    with progress.hidden(on_terminal):
        writer.write(outcome.path, outcome.detection)
    if plot is not None and outcome.pcm is not None:
        _plot(outcome, plot)


def _outcomes(
    items: list[Found | Problem], jobs: int, keep_pcm: bool, preset: Preset, progress: _Progress
) -> Generator[Outcome, None, None]:
    """Outcomes in input order, computed here or in up to `jobs` worker processes."""
    jobs = min(jobs, sum(isinstance(item, Found) for item in items))
    if jobs <= 1:
        for item in items:
            if isinstance(item, Problem):
                yield Outcome(item.path, error=item.reason)
                continue
            outcome = process(item.path, keep_pcm, preset, progress.within)
            progress.advance()
            yield outcome
        return
    from korvanel_tools.pool import WorkerPool

    for name in _WORKER_PRELOAD:  # before the fork, so that no worker imports them on its own
        with contextlib.suppress(ImportError):
            __import__(name)
    # This process runs no other thread yet: the workers can be forked from it.
    pool = WorkerPool(jobs, preload=_WORKER_PRELOAD, fork_now=True)
    try:
        yield from _pooled_outcomes(pool, items, preset, jobs * _WINDOW_PER_WORKER, progress)
    except BaseException:
        pool.terminate()
        raise
    pool.shutdown()


def _pooled_outcomes(
    pool: WorkerPool, items: list[Found | Problem], preset: Preset, window: int, progress: _Progress
) -> Iterator[Outcome]:
    """Outcomes in input order from the pool, which gets the files in batches
    (a task costs the parent a fraction of a millisecond, as much as a short
    file's analysis) and at most `window` files ahead of the one reported next."""
    from queue import Empty, SimpleQueue

    files = sum(isinstance(item, Found) for item in items)
    size = max(1, min(_BATCH_FILES, files // (window // _WINDOW_PER_WORKER * _BATCHES_PER_WORKER)))
    completed: SimpleQueue[int] = SimpleQueue()  # the files in each batch that ends
    ahead: deque[Problem | _Batch] = deque()
    groups = _groups(items, size)
    running = 0

    def fill() -> None:
        nonlocal running
        while running < window:
            group = next(groups, None)
            if group is None:
                return
            if isinstance(group, list):
                paths = [file.path for file in group]
                future = pool.submit(process_batch, paths, preset)
                future.add_done_callback(_announcer(completed, len(paths)))
                running += len(paths)
                ahead.append(_Batch(paths, future))
            else:
                ahead.append(group)

    fill()
    while ahead:
        head = ahead.popleft()
        if isinstance(head, Problem):
            yield Outcome(head.path, error=head.reason)
            continue
        while not head.future.done():
            try:
                progress.advance(completed.get(timeout=_SIGNAL_CHECK_SECONDS))
            except Empty:
                _raise_if_interrupted()
        while not completed.empty():
            progress.advance(completed.get())
        running -= len(head.paths)
        fill()
        yield from _batch_outcomes(pool, head, preset)


def _announcer(completed: SimpleQueue[int], count: int) -> Callable[[Future[list[Outcome]]], None]:
    """A done callback that tells the waiting thread how many files ended."""
    return lambda _: completed.put(count)


class _Batch:
    __slots__ = ("future", "paths")

    def __init__(self, paths: list[str], future: Future[list[Outcome]]) -> None:
        self.paths, self.future = paths, future


def _groups(items: list[Found | Problem], size: int) -> Iterator[Problem | list[Found]]:
    """Problems one by one, runs of files in batches of up to size files and
    _BATCH_BYTES (or one larger file), in input order."""
    batch: list[Found] = []
    held = 0  # bytes in batch
    for item in items:
        if isinstance(item, Found):
            if batch and held + item.size > _BATCH_BYTES:
                yield batch
                batch, held = [], 0
            batch.append(item)
            held += item.size
            if len(batch) < size:
                continue
        if batch:
            yield batch
            batch, held = [], 0
        if isinstance(item, Problem):
            yield item
    if batch:
        yield batch


def process_batch(paths: list[str], preset: Preset | None = None) -> list[Outcome]:
    """process_for_report on each path: one task of a worker."""
    return [process_for_report(path, preset) for path in paths]


def _batch_outcomes(pool: WorkerPool, batch: _Batch, preset: Preset) -> Iterator[Outcome]:
    """A batch's outcomes. When its worker died, each file goes again on its
    own, so that the death is told of the file that causes it."""
    from korvanel_tools.pool import WorkerDied

    try:
        yield from batch.future.result()
        return
    except WorkerDied as death:
        if len(batch.paths) == 1:
            yield Outcome(batch.paths[0], error=f"the worker analysing it died: {death.how}")
            return
    except Exception as error:
        for path in batch.paths:
            yield Outcome(path, error=_unexpected(error))
        return
    for path in batch.paths:
        yield from _batch_outcomes(pool, _Batch([path], pool.submit(process_batch, [path], preset)), preset)


def _unexpected(error: BaseException) -> str:
    detail = f": {error}" if str(error) else ""
    return f"unexpected {type(error).__name__}{detail}"


class _Progress:
    """A one-line progress bar on stderr, shown only on a terminal; hidden
    while lines go to its screen."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total, self.enabled, self.done = total, enabled, 0
        self.percent = 0  # of the file being read here, so that a long file shows it moves

    def advance(self, files: int = 1) -> None:
        self.done += files
        self.percent = 0
        self._draw()

    def within(self, read: int, total: int | None) -> None:
        """The file analysed in this process has read frames of total."""
        percent = 0 if not total else min(100 * read // total, 99)
        if percent != self.percent:
            self.percent = percent
            self._draw()

    def _draw(self) -> None:
        if self.enabled:
            width = 30
            filled = (width * (100 * self.done + self.percent)) // (100 * max(self.total, 1))
            within = f" ({self.percent}% of the next)" if self.percent else ""
            _write_stderr(
                f"\r{PROG}: [{'#' * filled}{' ' * (width - filled)}] {self.done}/{self.total} files{within}"
                "\033[K"
            )

    @contextlib.contextmanager
    def hidden(self, needed: bool = True) -> Iterator[None]:
        """Clears the bar while the body writes to its screen (when needed), then draws it again."""
        shown = needed and self.enabled and self.done > 0
        if shown:
            _write_stderr("\r\033[K")
        yield
        if shown:
            self._draw()

    def finish(self) -> None:
        if self.enabled and self.done:
            _write_stderr("\n")


# Reports.


def _writer(
    output_format: str, stream: IO[str], names: NameStyle, settings: dict[str, object] | None = None
) -> _ReportWriter:
    """settings: what decided the results, for the JSON report (default: the exact preset's)."""
    if output_format == "json":
        return _JsonWriter(stream, settings)
    if output_format == "csv":
        return _CsvWriter(stream, names)
    if output_format == "labels":
        return _LabelWriter(stream, names)
    if output_format == "table":
        return _TableWriter(stream)
    return _FormatWriter(output_format, stream)


class _TableWriter:
    """For people: names shown with control characters and undecodable bytes escaped."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream

    def write(self, path: str, detection: Detection) -> None:
        self.stream.write(f"{_shown(path)}: {summary(detection)}\n")
        if detection.segments:
            self.stream.write(TABLE_HEADER)
        for number, segment in enumerate(detection.segments, start=1):
            self.stream.write(table_row(number, segment))
        self.stream.flush()

    def write_error(self, path: str, reason: str) -> None:
        pass  # stderr has it; a table is read next to it


TABLE_HEADER = f"  {'#':>3}  {'start (s)':>10}  {'end (s)':>10}  {'length (s)':>10}  {'level':>12}\n"


def table_row(number: int, segment: Segment) -> str:
    """One segment's line in the table (after TABLE_HEADER)."""
    return (
        f"  {number:>3}  {segment.start_seconds:>10.3f}  {segment.end_seconds:>10.3f}  "
        f"{segment.duration_seconds:>10.3f}  {segment.level:>12.1f}\n"
    )


def csv_row(name: str, number: int, segment: Segment) -> tuple[object, ...]:
    """One segment's CSV row, in CSV_FIELDS order (floats in full precision)."""
    return (
        name,
        number,
        segment.start,
        segment.end,
        repr(segment.start_seconds),
        repr(segment.end_seconds),
        repr(segment.level),
    )


class _JsonWriter:
    """JSON lines; names are JSON strings in which a byte that is not UTF-8
    appears as the escape \\udcXX (Python's surrogateescape), so that
    os.fsencode(json.loads(line)["file"]) gives back the name's bytes."""

    def __init__(self, stream: IO[str], settings: dict[str, object] | None = None) -> None:
        self.stream = stream
        self.settings = settings

    def write(self, path: str, detection: Detection) -> None:
        self._line(to_json(path, detection, self.settings))

    def write_error(self, path: str, reason: str) -> None:
        self._line({"file": path, "error": reason})

    def _line(self, record: dict[str, object]) -> None:
        self.stream.write(json.dumps(record) + "\n")
        self.stream.flush()


class _CsvWriter:
    def __init__(self, stream: IO[str], names: NameStyle) -> None:
        self.stream = stream
        self.names = names
        self.rows = csv.writer(stream, lineterminator="\n")
        self.rows.writerow(_CSV_REPORT_FIELDS)

    def write(self, path: str, detection: Detection) -> None:
        name = self.names(path)
        for number, segment in enumerate(detection.segments, start=1):
            self.rows.writerow((*csv_row(name, number, segment), ""))  # no error
        self.stream.flush()

    def write_error(self, path: str, reason: str) -> None:
        self.rows.writerow((self.names(path), "", "", "", "", "", "", reason))
        self.stream.flush()


class _LabelWriter:
    def __init__(self, stream: IO[str], names: NameStyle) -> None:
        self.stream, self.names = stream, names

    def write(self, path: str, detection: Detection) -> None:
        target = label_path(path)
        _refuse_foreign_labels(target)
        try:
            with atomic_text(target) as file:
                file.write(audacity_labels(detection))
        except OSError as error:
            raise OutputError(f"cannot write {_shown(target)} ({os_reason(error)})") from None
        self.stream.write(f"{self.names(target)}\n")
        self.stream.flush()

    def write_error(self, path: str, reason: str) -> None:
        pass


class _FormatWriter:
    """A writer of korvanel_tools.formats; a file it cannot write beside an
    input fails that input alone. Its formats have no place for failures."""

    def __init__(self, name: str, stream: IO[str]) -> None:
        from korvanel_tools import formats

        self.writer = formats.ReportWriter(name, stream)
        self.beside_input = formats.FORMATS[name].suffix is not None

    def write(self, path: str, detection: Detection) -> None:
        try:
            self.writer.write(path, detection)
        except OSError as error:
            if not self.beside_input or isinstance(error, BrokenPipeError):
                raise
            raise OutputError(f"cannot write beside it ({os_reason(error)})") from None

    def write_error(self, path: str, reason: str) -> None:
        pass


def _refuse_foreign_labels(target: str) -> None:
    """A file already at target is replaced only when it reads as a label
    file this command writes; anything else is someone's data."""
    try:
        size = os.lstat(target).st_size
    except FileNotFoundError:
        return
    except OSError as error:
        raise OutputError(f"cannot look at {_shown(target)} ({os_reason(error)})") from None
    refusal = OutputError(f"{_shown(target)} exists and is not a label file of this command; left alone")
    if os.path.islink(target) or not os.path.isfile(target) or size > _LABEL_FILE_LIMIT:
        raise refusal
    try:
        with open(target, encoding="utf-8", newline="") as file:
            if not all(_LABEL_LINE.fullmatch(line) for line in file):
                raise refusal
    except (OSError, UnicodeDecodeError):
        raise refusal from None


def summary(detection: Detection) -> str:
    count = len(detection.segments)
    if detection.span_seconds is None:
        return f"no speech ({detection.duration_seconds:.3f} s at {detection.sample_rate} Hz)"
    start, end = detection.span_seconds
    noun = "segment" if count == 1 else "segments"
    return f"{count} {noun}, speech {start:.3f} s to {end:.3f} s, mean level {detection.mean_level}"


def to_json(path: str, detection: Detection, settings: dict[str, object] | None = None) -> dict[str, object]:
    """One file's JSON report; settings (what decided the result, see
    korvanel_tools.presets.Preset.to_dict) default to the exact preset's."""
    if settings is None:
        from korvanel_tools.presets import DEFAULT_PRESET, get

        settings = get(DEFAULT_PRESET).to_dict()
    return {
        "file": path,
        "sample_rate": detection.sample_rate,
        "num_samples": detection.num_samples,
        "speech_found": detection.speech_found,
        "do_sad": list(detection.do_sad),
        "segments": [
            {
                "start": segment.start,
                "end": segment.end,
                "start_seconds": segment.start_seconds,
                "end_seconds": segment.end_seconds,
                "level": segment.level,
            }
            for segment in detection.segments
        ],
        "settings": settings,
    }


def label_path(path: str) -> str:
    """Where the Audacity labels of an input go: NAME.labels.txt beside the input NAME."""
    return path + LABEL_SUFFIX


def audacity_labels(detection: Detection) -> str:
    """One tab-separated line per segment: start, end (seconds), label."""
    return "".join(f"{s.start_seconds:.6f}\t{s.end_seconds:.6f}\tspeech\n" for s in detection.segments)


def _plot(outcome: Outcome, target: str) -> None:
    from korvanel_tools.plot import plot_detection

    assert outcome.detection is not None and outcome.pcm is not None
    title = f"{_shown(os.path.basename(outcome.path))}: {summary(outcome.detection)}"
    try:
        plot_detection(outcome.pcm, outcome.detection, target, title)
    except OSError as error:
        raise OutputError(f"cannot write {_shown(target)} ({os_reason(error)})") from None


def _report_stream(output: str | None) -> contextlib.AbstractContextManager[IO[str]]:
    """stdout, or an atomically written file when --output is given; names
    that are not UTF-8 are written as their bytes."""
    if output is not None:
        return atomic_text(output, errors="surrogateescape")
    assert sys.stdout is not None  # checked before the run
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(errors="surrogateescape")
    return contextlib.nullcontext(sys.stdout)


# Names, signals, messages.


def _shown(name: str) -> str:
    """A name fit for a terminal: backslash, control characters, other
    unprintable characters and undecodable bytes as backslash escapes."""
    if name.isprintable() and "\\" not in name:
        return name
    return "".join(_shown_character(character) for character in name)


def _shown_character(character: str) -> str:
    code = ord(character)
    if character == "\\":
        return "\\\\"
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8 (surrogateescape)
        return f"\\x{code - 0xDC00:02x}"
    if character.isprintable():
        return character
    return repr(character)[1:-1] if code < 0x10000 else f"\\U{code:08x}"


def _lossless(name: str) -> str:
    return name


def _is_terminal(stream: IO[str] | None) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (OSError, ValueError):
        return False


@contextlib.contextmanager
def _signals_end_the_run() -> Iterator[None]:
    """SIGINT, SIGTERM and SIGHUP raise Interrupted in the main thread; the
    first one counts and later ones are ignored while the run cleans up.

    The interpreter swallows an exception raised where it cannot propagate (a
    weak reference's callback, a finaliser, as during imports), so the signal
    is also kept, and the run raises it again at its next check
    (_raise_if_interrupted); the interpreter's report of the swallowed one
    ("Exception ignored in ...", a traceback) is dropped."""

    def end(number: int, frame: object) -> None:
        if not _caught:
            _caught.append(number)
            raise Interrupted(number)

    def report_unless_interrupted(unraisable: sys.UnraisableHookArgs) -> None:
        if not isinstance(unraisable.exc_value, Interrupted):
            previous_hook(unraisable)

    _caught.clear()
    previous_hook = sys.unraisablehook
    sys.unraisablehook = report_unless_interrupted
    previous = {number: signal.signal(number, end) for number in _ENDING_SIGNALS}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        sys.unraisablehook = previous_hook


_caught: list[int] = []  # the signal that ends the run, once one came


def _raise_if_interrupted() -> None:
    if _caught:
        raise Interrupted(_caught[0])


def _silence_stdout() -> None:
    """Points stdout at /dev/null so that the interpreter's last flush cannot fail."""
    with contextlib.suppress(OSError):
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)


def _write_stderr(text: str) -> None:
    if sys.stderr is not None:
        with contextlib.suppress(OSError, ValueError):
            sys.stderr.write(text)
            sys.stderr.flush()


def _report(message: str) -> None:
    _write_stderr(f"{PROG}: {message}\n")
