"""`korvanel PATH...`: speech times for many audio files.

Each input (file, folder, or glob pattern; see korvanel_tools.inputs) is
read, detected and reported in input order, each file once. A file that
cannot be analysed costs one line on stderr, a record in the JSON and CSV
reports, and exit status 1 at the end; the other files are still
processed. Files are analysed in worker processes (korvanel_tools.pool) that
may die without ending the run; the files go to them in tasks, and a task
whose worker died is split, as korvanel_tools.batching says.

Nothing the command writes is ever half written or written over an input:
every output file is written atomically, outputs that would replace an input
or a file the command did not write are refused, and output targets are
checked before any file is analysed.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import io
import os
import sys
from collections import deque
from collections.abc import Callable, Generator, Iterator
from concurrent.futures import Future
from queue import Empty, SimpleQueue
from typing import IO

from korvanel_tools import __version__
from korvanel_tools.atomic import atomic_text
from korvanel_tools.batching import after_death, tasks_of
from korvanel_tools.channels import ChannelChoice
from korvanel_tools.command import live
from korvanel_tools.command.framework import (
    EXIT_FAILED,
    EXIT_OK,
    EXIT_STATUS_HELP,
    PROG,
    UsageError,
    is_terminal,
    raise_if_interrupted,
    report,
    silence_stdout,
    write_stderr,
)
from korvanel_tools.command.options import (
    add_detection_options,
    detection_channel,
    detection_preset,
    positive_int,
)
from korvanel_tools.command.targets import check_target
from korvanel_tools.failures import failure_reason, os_reason, worker_died
from korvanel_tools.file_analysis import Outcome, analyse_batch, analyse_file
from korvanel_tools.inputs import Found, Identity, Problem, expand_inputs
from korvanel_tools.names import lossless, shown
from korvanel_tools.pool import WorkerDied, WorkerPool
from korvanel_tools.refine.presets import Preset
from korvanel_tools.reports import exchange, writers
from korvanel_tools.reports.records import LABEL_SUFFIX, summary
from korvanel_tools.reports.writers import OutputError, ReportWriter

SUBCOMMAND_HELP = (
    "Other commands (each with its own --help): "
    "korvanel split DIR PATH... (each speech segment as its own audio file), "
    "korvanel trim PATH... (each input without its non-speech), "
    "korvanel scan PATH... --out DIR (a whole corpus into a Parquet dataset, resumable, on a Dask cluster)."
)
# Worker processes are forked from a server that imported these once.
_WORKER_PRELOAD = ("numpy", "soundfile", "soxr", "korvanel_tools.file_analysis")
# Below this much audio data in all, starting workers costs more than they
# save (about a quarter second of analysis on one core), so the default runs
# the files in the command's own process.
_SMALL_BATCH_BYTES = 8 * 1024 * 1024
# Results held back for input order: enough that a long file keeps no worker idle.
_WINDOW_PER_WORKER = 64
# Files per task: up to _TASK_FILES, and at least _TASKS_PER_WORKER tasks
# per worker in a window, so that the last tasks still spread over the workers.
_TASK_FILES = 16
# And at most this much audio data per task (about 2 min at 16 kHz, a few tens
# of milliseconds of analysis), unless one file is larger: long files go one
# per task, or a batch of them would keep one worker busy while others idle.
# Smaller tasks cost more than they spread: a task's round trip took the
# parent and its worker about 0.5 ms of processor time between them where a
# megabyte took 8 ms to analyse (docs/performance.md, -j 4).
_TASK_BYTES = 4 * 1024 * 1024
_TASKS_PER_WORKER = 8
_SIGNAL_CHECK_SECONDS = 0.5  # how long a swallowed signal may go unnoticed while workers run


def main(arguments: list[str]) -> int:
    parser = _parser()
    args = parser.parse_args(arguments)
    if "" in args.inputs:
        raise UsageError("an empty PATH names nothing (an unset shell variable?)")
    args.preset = detection_preset(args)
    args.channel = detection_channel(args)
    settings = args.preset.to_dict()
    by_channel = args.channel is not None
    if args.plot is not None and by_channel:
        parser.error("--plot draws the channels mixed: it does not take --channel")
    if live.is_live(args):
        return live.run(
            args, parser, lambda stream: writers.writer(args.format, stream, lossless, settings, by_channel)
        )
    items = expand_inputs(args.inputs)
    files = [item for item in items if isinstance(item, Found)]
    if args.plot is not None and len(items) != 1:
        parser.error(f"--plot draws one file, but {len(items)} inputs were given")
    if args.output is not None and args.format in writers.BESIDE_INPUT:
        parser.error(f"--output does not apply to --format {args.format} (its files go beside each input)")
    _check_outputs(args, files)
    jobs = args.jobs if args.jobs is not None else _default_jobs(files)
    try:
        failed = _run(args, items, jobs)
    except OSError as error:  # the report itself cannot be written
        if isinstance(error, BrokenPipeError):
            raise
        where = "stdout" if args.output is None else shown(args.output)
        report(PROG, f"cannot write the report to {where}: {os_reason(error)}")
        silence_stdout()
        return EXIT_FAILED
    return EXIT_FAILED if failed else EXIT_OK


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Find speech in audio files from its pitch. Reports every speech segment "
        "(start and end in seconds, half-open) and the detector's outer span and mean level.",
        epilog=f"{SUBCOMMAND_HELP} {EXIT_STATUS_HELP}",
    )
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="PATH",
        help="audio files, folders (searched recursively) or glob patterns; - for standard input",
    )
    exchange_help = ", ".join(f"{name} ({chosen.help})" for name, chosen in exchange.FORMATS.items())
    parser.add_argument(
        "-f",
        "--format",
        choices=writers.FORMATS,
        default="table",
        help="table (default), json (JSON lines, one object per file), csv (one row per segment), "
        f"labels (Audacity label file NAME{LABEL_SUFFIX} beside each input NAME), {exchange_help}",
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
        type=positive_int,
        default=None,
        metavar="N",
        help="files analysed in parallel (default: all cores, or one for a few short files)",
    )
    add_detection_options(parser)
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    live.add_arguments(parser)
    return parser


def _usable_cores() -> int:
    if hasattr(os, "sched_getaffinity"):  # the cores this process may run on
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _default_jobs(files: list[Found]) -> int:
    return 1 if sum(file.size for file in files) < _SMALL_BATCH_BYTES else _usable_cores()


# Checks made before anything is analysed.


def _check_outputs(args: argparse.Namespace, files: list[Found]) -> None:
    inputs = {file.identity: file.path for file in files}
    targets: dict[Identity, str] = {}
    for option, target in (("-o", args.output), ("--plot", args.plot)):
        if target is None:
            continue
        check_target(option, target)
        identity = _identity(target)
        if identity in inputs:
            raise UsageError(f"{option} {shown(target)} is the input {shown(inputs[identity])}")
        if identity in targets:
            raise UsageError(f"{option} {shown(target)} is also {targets[identity]}")
        if identity is not None:
            targets[identity] = option
    if args.plot is not None:
        _check_picture_format(args.plot)
    if args.output is None and sys.stdout is None:
        raise UsageError("stdout is closed: give -o FILE for the report")
    _check_files_beside_inputs(args.format, files, inputs)


def _check_files_beside_inputs(output_format: str, files: list[Found], inputs: dict[Identity, str]) -> None:
    """No input's file may replace an input or another input's file."""
    beside = writers.beside_input(output_format)
    if beside is None:
        return
    written: dict[str, str] = {}
    for file in files:
        target = beside(file.path)
        identity = _identity(target)
        if identity in inputs:
            victim = shown(inputs[identity])
            raise UsageError(
                f"the {output_format} file of {shown(file.path)} would replace the input {victim}"
            )
        key = os.path.normpath(target)
        if key in written:
            raise UsageError(f"{shown(written[key])} and {shown(file.path)} would both write {shown(target)}")
        written[key] = file.path


def _check_picture_format(target: str) -> None:
    from korvanel_tools.plot import picture_format  # brings matplotlib, for --plot alone

    try:
        picture_format(target)
    except ValueError as error:
        raise UsageError(f"--plot {shown(target)}: {error}") from None
    except ImportError:
        raise UsageError('--plot needs matplotlib: pip install "korvanel[plot]"') from None


def _identity(path: str) -> Identity | None:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


# The run.


def _run(args: argparse.Namespace, items: list[Found | Problem], jobs: int) -> bool:
    """Processes every input and writes the report; True when any input failed."""
    failed = False
    files = sum(isinstance(item, Found) for item in items)
    with _report_stream(args.output) as stream:
        on_terminal = is_terminal(stream)
        writer = writers.writer(
            args.format,
            stream,
            shown if on_terminal else lossless,
            args.preset.to_dict(),
            args.channel is not None,
        )
        progress = _Progress(files, enabled=is_terminal(sys.stderr))
        # Closed at once when the run ends early, so that no worker outlives it.
        outcomes = _outcomes(items, jobs, args.plot is not None, args.preset, progress, args.channel)
        with contextlib.closing(outcomes):
            for outcome in outcomes:
                raise_if_interrupted()
                try:
                    _deliver(outcome, writer, progress, on_terminal, args.plot)
                except OutputError as error:
                    failed = True
                    with progress.hidden():
                        report(PROG, f"{shown(outcome.path)}: {error}")
                        writer.write_error(outcome.path, str(error))
        writer.close()
        progress.finish()
    return failed


def _deliver(
    outcome: Outcome, writer: ReportWriter, progress: _Progress, on_terminal: bool, plot: str | None
) -> None:
    """Reports one outcome; OutputError when it failed or its output cannot be written."""
    if outcome.detection is None:
        raise OutputError(outcome.error or "failed")
    with progress.hidden(on_terminal):
        writer.write(outcome.path, outcome.detection)
    if plot is not None and outcome.pcm is not None:
        _plot(outcome, plot)


def _outcomes(
    items: list[Found | Problem],
    jobs: int,
    keep_pcm: bool,
    preset: Preset,
    progress: _Progress,
    channel: ChannelChoice,
) -> Generator[Outcome, None, None]:
    """Outcomes in input order, computed here or in up to `jobs` worker processes."""
    jobs = min(jobs, sum(isinstance(item, Found) for item in items))
    if jobs <= 1:
        for item in items:
            if isinstance(item, Problem):
                yield Outcome(item.path, error=item.reason)
                continue
            outcome = analyse_file(item.path, keep_pcm, preset, progress.within, channel)
            progress.advance()
            yield outcome
        return
    for name in _WORKER_PRELOAD:  # before the fork, so that no worker imports them on its own
        with contextlib.suppress(ImportError):
            __import__(name)
    # What exists now is kept out of the cyclic collector, here and in the
    # workers: a collection reads and writes every object it tracks, which
    # copies each page the processes share (this process ends with the run).
    gc.freeze()
    # This process runs no other thread yet: the workers can be forked from it.
    pool = WorkerPool(jobs, preload=_WORKER_PRELOAD, fork_now=True)
    try:
        yield from _pooled_outcomes(pool, items, preset, jobs * _WINDOW_PER_WORKER, progress, channel)
    except BaseException:
        pool.terminate()
        raise
    pool.shutdown()


class _Task:
    __slots__ = ("future", "paths")

    def __init__(self, paths: list[str], future: Future[list[Outcome]]) -> None:
        self.paths, self.future = paths, future


def _pooled_outcomes(
    pool: WorkerPool,
    items: list[Found | Problem],
    preset: Preset,
    window: int,
    progress: _Progress,
    channel: ChannelChoice,
) -> Iterator[Outcome]:
    """Outcomes in input order from the pool, which gets the files in tasks
    (a task costs the parent a fraction of a millisecond, as much as a short
    file's analysis) and at most `window` files ahead of the one reported next."""
    files = sum(isinstance(item, Found) for item in items)
    size = max(1, min(_TASK_FILES, files // (window // _WINDOW_PER_WORKER * _TASKS_PER_WORKER)))
    completed: SimpleQueue[int] = SimpleQueue()  # the files in each task that ends
    ahead: deque[Problem | _Task] = deque()
    groups = _groups(items, size, window // _WINDOW_PER_WORKER)
    running = 0

    def fill() -> None:
        nonlocal running
        while running < window:
            group = next(groups, None)
            if group is None:
                return
            if isinstance(group, list):
                paths = [file.path for file in group]
                future = pool.submit(analyse_batch, paths, preset, channel)
                future.add_done_callback(_announcer(completed, len(paths)))
                running += len(paths)
                ahead.append(_Task(paths, future))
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
                raise_if_interrupted()
        while not completed.empty():
            progress.advance(completed.get())
        running -= len(head.paths)
        fill()
        yield from _task_outcomes(pool, head, preset, channel)


def _announcer(completed: SimpleQueue[int], count: int) -> Callable[[Future[list[Outcome]]], None]:
    """A done callback that tells the waiting thread how many files ended."""
    return lambda _: completed.put(count)


def _groups(items: list[Found | Problem], size: int, workers: int) -> Iterator[Problem | list[Found]]:
    """Problems one by one, runs of files between them in tasks, in input
    order; the last tasks shrink so that the workers end together."""
    later = sum(isinstance(item, Found) for item in items)  # files after the current run
    run: list[Found] = []
    for item in [*items, None]:
        if isinstance(item, Found):
            run.append(item)
            continue
        later -= len(run)
        yield from tasks_of(
            run, _size_of, max_size=_TASK_BYTES, max_items=size, spread_over=workers, followed_by=later
        )
        run = []
        if item is not None:
            yield item


def _size_of(file: Found) -> float:
    return file.size


def _task_outcomes(
    pool: WorkerPool, task: _Task, preset: Preset, channel: ChannelChoice
) -> Iterator[Outcome]:
    """A task's outcomes. When its worker died, the files go again as
    korvanel_tools.batching.after_death says (a pool worker runs one task at
    a time), so that the death is told of the file that causes it."""
    try:
        yield from task.future.result()
        return
    except WorkerDied as death:
        again = after_death(task.paths, ran_alone=True)
        if not again:
            yield Outcome(task.paths[0], error=worker_died(death.how))
            return
    except Exception as error:
        for path in task.paths:
            yield Outcome(path, error=failure_reason(error))
        return
    for paths in again:
        task = _Task(paths, pool.submit(analyse_batch, paths, preset, channel))
        yield from _task_outcomes(pool, task, preset, channel)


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
            write_stderr(
                f"\r{PROG}: [{'#' * filled}{' ' * (width - filled)}] {self.done}/{self.total} files{within}"
                "\033[K"
            )

    @contextlib.contextmanager
    def hidden(self, needed: bool = True) -> Iterator[None]:
        """Clears the bar while the body writes to its screen (when needed), then draws it again."""
        shown_now = needed and self.enabled and self.done > 0
        if shown_now:
            write_stderr("\r\033[K")
        yield
        if shown_now:
            self._draw()

    def finish(self) -> None:
        if self.enabled and self.done:
            write_stderr("\n")


def _plot(outcome: Outcome, target: str) -> None:
    from korvanel_tools.plot import plot_detection  # brings matplotlib, for --plot alone

    assert outcome.detection is not None and outcome.pcm is not None
    title = f"{shown(os.path.basename(outcome.path))}: {summary(outcome.detection)}"
    try:
        plot_detection(outcome.pcm, outcome.detection, target, title)
    except OSError as error:
        raise OutputError(f"cannot write {shown(target)} ({os_reason(error)})") from None


def _report_stream(output: str | None) -> contextlib.AbstractContextManager[IO[str]]:
    """stdout, or an atomically written file when --output is given; names
    that are not UTF-8 are written as their bytes."""
    if output is not None:
        return atomic_text(output, errors="surrogateescape")
    assert sys.stdout is not None  # checked before the run
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(errors="surrogateescape")
    return contextlib.nullcontext(sys.stdout)
