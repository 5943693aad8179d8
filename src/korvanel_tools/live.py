"""Live input for the `korvanel` command: standard input, raw PCM, segments as they become final.

`korvanel -` reads a WAV (or any libsndfile) stream from standard input;
`--raw` reads headerless 16-bit little-endian mono PCM at `--rate` instead,
from standard input or the one PATH given; `--follow` prints each segment the
moment nothing later can change it (JSON lines, CSV rows or table rows),
flushing after each, and ends with the input's summary. For example:

    arecord -f S16_LE -r 16000 -c 1 | korvanel --raw --follow -
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import json
import os
import sys
from collections.abc import Callable
from dataclasses import dataclass
from typing import IO, Protocol

from korvanel_tools import formats
from korvanel_tools.atomic import atomic_text
from korvanel_tools.audio import DETECTOR_RATE, MAX_RATE, MIN_RATE, STDIN, AudioError
from korvanel_tools.cli import CSV_FIELDS, TABLE_HEADER, csv_row, summary, table_row
from korvanel_tools.detection import Detection, Segment, detect_file
from korvanel_tools.presets import Preset
from korvanel_tools.shaping import Shaping

PROG = "korvanel"
EXIT_OK, EXIT_FAILED, EXIT_INTERRUPTED, EXIT_BROKEN_PIPE = 0, 1, 130, 141


class ReportWriter(Protocol):
    def write(self, path: str, detection: Detection) -> None: ...


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The command's live-input options."""
    group = parser.add_argument_group("live input", "PATH - reads standard input")
    group.add_argument(
        "--raw",
        action="store_true",
        help="the input is headerless 16-bit little-endian mono PCM at --rate",
    )
    group.add_argument(
        "--rate",
        type=_sample_rate,
        metavar="HZ",
        help=f"sample rate of --raw input (default {DETECTOR_RATE})",
    )
    group.add_argument(
        "--follow",
        action="store_true",
        help="print each segment as soon as it is final (table rows, JSON lines or CSV rows), "
        "then the summary; one input",
    )


def is_live(args: argparse.Namespace) -> bool:
    """Whether the command line asks for live input (then run() handles it)."""
    return bool(args.raw or args.follow or args.rate is not None or STDIN in args.inputs)


def run(
    args: argparse.Namespace,
    parser: argparse.ArgumentParser,
    report_writer: Callable[[IO[str]], ReportWriter],
) -> int:
    """Analyses the one live input; report_writer makes the command's writer
    for the summary report when not following."""
    _check_usage(args, parser)
    (path,) = args.inputs
    raw_rate = (args.rate or DETECTOR_RATE) if args.raw else None
    try:
        with _output(args.output) as stream:
            if args.follow:
                # Segments are printed as the stream makes them final, so only the
                # preset's detector settings apply: the rest needs the whole signal.
                preset = Preset(args.preset.name, config=args.preset.config)
                follower = _follower(args.format, stream, path, preset.to_dict())
                detection = detect_file(path, raw_rate=raw_rate, on_segment=follower.segment, preset=preset)
                follower.end(detection)
            else:
                # The preset (the command's settings over it) shapes the segments too.
                detection = detect_file(path, raw_rate=raw_rate, preset=args.preset)
                report_writer(stream).write(path, detection)
    except BrokenPipeError:  # the reader went away (e.g. `| head`)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    except (AudioError, OSError) as error:
        reason = error.strerror.lower() if isinstance(error, OSError) and error.strerror else str(error)
        _report(f"{path}: {reason}")
        return EXIT_FAILED
    except KeyboardInterrupt:
        _report("interrupted")
        return EXIT_INTERRUPTED
    return EXIT_OK


def _check_usage(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if len(args.inputs) != 1:
        parser.error(f"live input (-, --raw, --follow) takes one PATH, got {len(args.inputs)}")
    if args.rate is not None and not args.raw:
        parser.error("--rate applies to --raw input only (a WAV header states its own rate)")
    if args.format in ("labels", *formats.BESIDE_INPUT):
        parser.error(f"--format {args.format} does not apply to live input (its files go beside a file)")
    if args.follow and args.shaping != Shaping():
        parser.error("segment shaping does not apply to --follow (each segment is printed once final)")
    if args.plot is not None:
        parser.error("--plot does not apply to live input")


def _sample_rate(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of hertz: {text!r}") from None
    if not MIN_RATE <= value <= MAX_RATE:
        raise argparse.ArgumentTypeError(f"must be {MIN_RATE} to {MAX_RATE} Hz, got {value}")
    return value


def _output(target: os.PathLike[str] | None) -> contextlib.AbstractContextManager[IO[str]]:
    return contextlib.nullcontext(sys.stdout) if target is None else atomic_text(target)


class _Follower(Protocol):
    def segment(self, segment: Segment) -> None: ...

    def end(self, detection: Detection) -> None: ...


def _follower(output_format: str, stream: IO[str], path: str, settings: dict[str, object]) -> _Follower:
    if output_format == "json":
        return _JsonFollower(stream, path, settings)
    if output_format == "csv":
        return _CsvFollower(stream, path)
    return _TableFollower(stream, path)


@dataclass
class _TableFollower:
    """The table's rows as they come, then the summary line."""

    stream: IO[str]
    path: str
    count: int = 0

    def segment(self, segment: Segment) -> None:
        if self.count == 0:
            self.stream.write(TABLE_HEADER)
        self.count += 1
        self.stream.write(table_row(self.count, segment))
        self.stream.flush()

    def end(self, detection: Detection) -> None:
        self.stream.write(f"{self.path}: {summary(detection)}\n")
        self.stream.flush()


@dataclass
class _JsonFollower:
    """One object per segment, then one for the input without its segments."""

    stream: IO[str]
    path: str
    settings: dict[str, object]
    count: int = 0

    def segment(self, segment: Segment) -> None:
        self.count += 1
        record = {"file": self.path, "segment": self.count, **_segment_fields(segment)}
        self.stream.write(json.dumps(record) + "\n")
        self.stream.flush()

    def end(self, detection: Detection) -> None:
        record = {
            "file": self.path,
            "sample_rate": detection.sample_rate,
            "num_samples": detection.num_samples,
            "speech_found": detection.speech_found,
            "do_sad": list(detection.do_sad),
            "segment_count": len(detection.segments),
            "settings": self.settings,
        }
        self.stream.write(json.dumps(record) + "\n")
        self.stream.flush()


class _CsvFollower:
    """The command's CSV rows, one per segment as it comes."""

    def __init__(self, stream: IO[str], path: str) -> None:
        self.stream, self.path, self.count = stream, path, 0
        self.rows = csv.writer(stream, lineterminator="\n")
        self.rows.writerow(CSV_FIELDS)
        stream.flush()

    def segment(self, segment: Segment) -> None:
        self.count += 1
        self.rows.writerow(csv_row(self.path, self.count, segment))
        self.stream.flush()

    def end(self, detection: Detection) -> None:
        self.stream.flush()


def _segment_fields(segment: Segment) -> dict[str, int | float]:
    return {
        "start": segment.start,
        "end": segment.end,
        "start_seconds": segment.start_seconds,
        "end_seconds": segment.end_seconds,
        "level": segment.level,
    }


def _report(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)
