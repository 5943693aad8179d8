"""The `korvanel` command: speech times for many audio files.

Each input (file, folder, or glob pattern) is read, detected and reported in
input order. A file that cannot be read costs one line on stderr and a nonzero
exit status at the end; the other files are still processed. Files are
analysed in parallel worker processes; every output file is written
atomically.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import glob
import importlib.util
import json
import multiprocessing
import os
import signal
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Protocol

from korvanel_tools import __version__, formats, live, shaping
from korvanel_tools.atomic import atomic_text
from korvanel_tools.audio import AudioError, Int16Array, read_audio, to_detector_input
from korvanel_tools.detection import Detection, Segment, analyse, detect_file

PROG = "korvanel"
# argparse exits with 2 on usage errors.
EXIT_OK, EXIT_FAILED, EXIT_INTERRUPTED, EXIT_BROKEN_PIPE = 0, 1, 130, 141
FORMATS = ("table", "json", "csv", "labels", *formats.FORMATS)
LABEL_SUFFIX = ".labels.txt"
# Files taken from folders; files named on the command line are tried whatever their name.
AUDIO_SUFFIXES = frozenset({".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff"})
CSV_FIELDS = ("file", "segment", "start", "end", "start_seconds", "end_seconds", "level")
# `korvanel NAME ARGS...` hands ARGS to NAME's own entry ("module:function",
# imported only when used, so that start-up stays cheap). A file whose name
# is one of these is given as ./NAME.
SUBCOMMANDS: dict[str, str] = {
    "scan": "korvanel_tools.corpus.command:main",
    "split": "korvanel_tools.speech_audio:split_main",
    "trim": "korvanel_tools.speech_audio:trim_main",
}


@dataclass(frozen=True)
class Outcome:
    """One input's result: a detection, or the reason it failed."""

    path: str
    detection: Detection | None = None
    error: str | None = None
    pcm: Int16Array | None = None  # the detector's input, kept for plotting


def main(argv: Sequence[str] | None = None) -> int:
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments and arguments[0] in SUBCOMMANDS:
        return _run_subcommand(arguments[0], arguments[1:])
    parser = _parser()
    args = parser.parse_args(arguments)
    args.shaping = shaping.from_arguments(args, parser)
    if live.is_live(args):
        return live.run(args, parser, lambda stream: _writer(args.format, stream))
    paths, input_errors = expand_inputs(args.inputs)
    for message in input_errors:
        _report(message)
    if args.plot is not None:
        if len(paths) + len(input_errors) != 1:
            parser.error(f"--plot draws one file, but {len(paths) + len(input_errors)} inputs were given")
        if importlib.util.find_spec("matplotlib") is None:
            _report('--plot needs matplotlib: pip install "korvanel[plot]"')
            return EXIT_FAILED
    if args.output is not None and args.format in ("labels", *formats.BESIDE_INPUT):
        parser.error(f"--output does not apply to --format {args.format} (its files go beside each input)")
    try:
        failed = _run(args, paths)
    except KeyboardInterrupt:
        _report("interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); stay quiet like other filters.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    return EXIT_FAILED if failed or input_errors else EXIT_OK


def _run_subcommand(name: str, arguments: list[str]) -> int:
    import importlib

    module_name, function_name = SUBCOMMANDS[name].split(":")
    entry = getattr(importlib.import_module(module_name), function_name)
    status: int = entry(arguments)
    return status


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Find speech in audio files from its pitch. Reports every speech segment "
        "(start and end in seconds, half-open) and the detector's outer span and mean level.",
        epilog="Exit status: 0 all files analysed, 1 some file failed, 2 usage error, 130 interrupted.",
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
        choices=FORMATS,
        default="table",
        help="table (default), json (JSON lines, one object per file), csv (one row per segment), "
        f"labels (Audacity label file NAME{LABEL_SUFFIX} beside each input), {formats.HELP}",
    )
    parser.add_argument(
        "-o", "--output", metavar="FILE", type=Path, help="write the report to FILE instead of stdout"
    )
    parser.add_argument(
        "--plot", metavar="PNG", type=Path, help="draw waveform, segments and pitch track of the one input"
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=_positive_int,
        default=_usable_cores(),
        metavar="N",
        help="files analysed in parallel (default: all cores)",
    )
    shaping.add_arguments(parser)
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    live.add_arguments(parser)
    return parser


def _usable_cores() -> int:
    if hasattr(os, "sched_getaffinity"):  # the cores this process may run on
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def expand_inputs(arguments: Sequence[str]) -> tuple[list[str], list[str]]:
    """The files to analyse, in order without repeats, and one error message
    for each argument that names nothing."""
    paths: list[str] = []
    errors: list[str] = []
    for argument in arguments:
        found = _expand(argument)
        if isinstance(found, str):
            errors.append(f"{argument}: {found}")
        else:
            paths.extend(found)
    return list(dict.fromkeys(paths)), errors


def _expand(argument: str) -> list[str] | str:
    path = Path(argument)
    if path.is_dir():
        return _audio_files_in(path) or "no audio files in this folder"
    if path.exists() or path.is_symlink():
        return [argument]
    if glob.has_magic(argument):
        matches = sorted(glob.glob(argument, recursive=True))
        files = [
            file
            for match in matches
            for file in (_audio_files_in(Path(match)) if Path(match).is_dir() else [match])
        ]
        return files or "matches no files"
    return "no such file or folder"


def _audio_files_in(folder: Path) -> list[str]:
    return sorted(
        str(file) for file in folder.rglob("*") if file.suffix.lower() in AUDIO_SUFFIXES and file.is_file()
    )


def process(path: str, keep_pcm: bool = False, segment_shaping: shaping.Shaping | None = None) -> Outcome:
    """Reads and analyses one file and shapes its segments; never raises for a bad file."""
    segment_shaping = segment_shaping or shaping.Shaping()
    try:
        pcm = None
        if keep_pcm:  # the plot draws the detector's input: read it whole
            audio = read_audio(path)
            pcm = to_detector_input(audio)
            detection = analyse(pcm, audio.sample_rate, audio.frames)
        else:
            detection = detect_file(path, keep_frames=segment_shaping.needs_frames)
        detection = shaping.shaped(detection, segment_shaping)
    except AudioError as error:
        return Outcome(path, error=str(error))
    except OSError as error:
        return Outcome(path, error=(error.strerror or str(error)).lower())
    except (ValueError, MemoryError) as error:
        return Outcome(path, error=f"cannot be analysed ({error or type(error).__name__})")
    except Exception as error:  # one odd file must not end a batch
        return Outcome(path, error=f"unexpected {type(error).__name__}: {error}")
    return Outcome(path, detection=detection, pcm=pcm)


def _run(args: argparse.Namespace, paths: list[str]) -> bool:
    """Processes every path and writes the report; True when any file failed."""
    failed = False
    with _report_stream(args.output) as stream:
        writer = _writer(args.format, stream)
        progress = _Progress(len(paths), enabled=sys.stderr.isatty())
        outcomes = _outcomes(paths, args.jobs, args.plot is not None, progress, args.shaping)
        for outcome in outcomes:
            if outcome.detection is None:
                progress.clear()
                _report(f"{outcome.path}: {outcome.error}")
                failed = True
                continue
            writer.write(outcome.path, outcome.detection)
            if args.plot is not None and outcome.pcm is not None:
                _plot(outcome, args.plot)
        progress.finish()
    return failed


@dataclass
class _Progress:
    """A one-line progress bar on stderr, shown only on a terminal."""

    total: int
    enabled: bool
    done: int = 0

    def advance(self) -> None:
        self.done += 1
        if self.enabled:
            width = 30
            filled = width * self.done // max(self.total, 1)
            sys.stderr.write(
                f"\r{PROG}: [{'#' * filled}{' ' * (width - filled)}] {self.done}/{self.total} files"
            )
            sys.stderr.flush()

    def clear(self) -> None:
        if self.enabled:
            sys.stderr.write("\r\033[K")

    def finish(self) -> None:
        if self.enabled and self.total > 0:
            sys.stderr.write("\n")


def _outcomes(
    paths: list[str], jobs: int, keep_pcm: bool, progress: _Progress, segment_shaping: shaping.Shaping
) -> Iterator[Outcome]:
    """Outcomes in input order, computed in up to `jobs` worker processes."""
    jobs = min(jobs, len(paths))
    if jobs <= 1:
        for path in paths:
            outcome = process(path, keep_pcm, segment_shaping)
            progress.advance()
            yield outcome
        return
    pending: dict[int, Outcome] = {}
    next_index = 0
    pool = multiprocessing.get_context("spawn").Pool(jobs, initializer=_ignore_interrupts)
    try:
        tasks = [(index, path, keep_pcm, segment_shaping) for index, path in enumerate(paths)]
        for index, outcome in pool.imap_unordered(_process_task, tasks):
            progress.advance()
            pending[index] = outcome
            while next_index in pending:
                yield pending.pop(next_index)
                next_index += 1
        pool.close()
    except BaseException:
        pool.terminate()
        raise
    finally:
        pool.join()


def _process_task(task: tuple[int, str, bool, shaping.Shaping]) -> tuple[int, Outcome]:
    index, path, keep_pcm, segment_shaping = task
    return index, process(path, keep_pcm, segment_shaping)


def _ignore_interrupts() -> None:
    # Ctrl-C reaches the whole process group; the parent alone handles it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class _ReportWriter(Protocol):
    def write(self, path: str, detection: Detection) -> None: ...


def _writer(output_format: str, stream: IO[str]) -> _ReportWriter:
    if output_format == "json":
        return _JsonWriter(stream)
    if output_format == "csv":
        return _CsvWriter(stream)
    if output_format == "labels":
        return _LabelWriter(stream)
    if output_format in formats.FORMATS:
        return formats.ReportWriter(output_format, stream)
    return _TableWriter(stream)


@dataclass
class _TableWriter:
    stream: IO[str]

    def write(self, path: str, detection: Detection) -> None:
        self.stream.write(f"{path}: {summary(detection)}\n")
        if detection.segments:
            self.stream.write(TABLE_HEADER)
        for number, segment in enumerate(detection.segments, start=1):
            self.stream.write(table_row(number, segment))
        self.stream.flush()


TABLE_HEADER = f"  {'#':>3}  {'start (s)':>10}  {'end (s)':>10}  {'length (s)':>10}  {'level':>12}\n"


def table_row(number: int, segment: Segment) -> str:
    """One segment's line in the table (after TABLE_HEADER)."""
    return (
        f"  {number:>3}  {segment.start_seconds:>10.3f}  {segment.end_seconds:>10.3f}  "
        f"{segment.duration_seconds:>10.3f}  {segment.level:>12.1f}\n"
    )


def csv_row(path: str, number: int, segment: Segment) -> tuple[object, ...]:
    """One segment's CSV row, in CSV_FIELDS order (floats in full precision)."""
    return (
        path,
        number,
        segment.start,
        segment.end,
        repr(segment.start_seconds),
        repr(segment.end_seconds),
        repr(segment.level),
    )


@dataclass
class _JsonWriter:
    stream: IO[str]

    def write(self, path: str, detection: Detection) -> None:
        self.stream.write(json.dumps(to_json(path, detection)) + "\n")
        self.stream.flush()


class _CsvWriter:
    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.rows = csv.writer(stream, lineterminator="\n")
        self.rows.writerow(CSV_FIELDS)

    def write(self, path: str, detection: Detection) -> None:
        for number, segment in enumerate(detection.segments, start=1):
            self.rows.writerow(csv_row(path, number, segment))
        self.stream.flush()


@dataclass
class _LabelWriter:
    stream: IO[str]

    def write(self, path: str, detection: Detection) -> None:
        target = label_path(path)
        with atomic_text(target) as file:
            file.write(audacity_labels(detection))
        self.stream.write(f"{target}\n")
        self.stream.flush()


def summary(detection: Detection) -> str:
    count = len(detection.segments)
    if detection.span_seconds is None:
        return f"no speech ({detection.duration_seconds:.3f} s at {detection.sample_rate} Hz)"
    start, end = detection.span_seconds
    noun = "segment" if count == 1 else "segments"
    return f"{count} {noun}, speech {start:.3f} s to {end:.3f} s, mean level {detection.mean_level}"


def to_json(path: str, detection: Detection) -> dict[str, object]:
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
    }


def label_path(path: str) -> Path:
    """Where the Audacity labels of an input go: NAME.labels.txt beside it."""
    source = Path(path)
    return source.with_name(source.stem + LABEL_SUFFIX)


def audacity_labels(detection: Detection) -> str:
    """One tab-separated line per segment: start, end (seconds), label."""
    return "".join(f"{s.start_seconds:.6f}\t{s.end_seconds:.6f}\tspeech\n" for s in detection.segments)


def _plot(outcome: Outcome, target: Path) -> None:
    from korvanel_tools.plot import plot_detection

    assert outcome.detection is not None and outcome.pcm is not None
    title = f"{Path(outcome.path).name}: {summary(outcome.detection)}"
    plot_detection(outcome.pcm, outcome.detection, target, title)


def _report_stream(output: Path | None) -> contextlib.AbstractContextManager[IO[str]]:
    """stdout, or an atomically written file when --output is given."""
    return contextlib.nullcontext(sys.stdout) if output is None else atomic_text(output)


def _report(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)
