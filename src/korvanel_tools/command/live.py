"""Standard input and live input for the `korvanel` command.

`korvanel -` reads a whole WAV (or any libsndfile) stream from standard
input and reports it as a file is reported: every format and --plot apply,
and the formats that write a file beside an input write it into the report
instead (stdout, or -o FILE), since standard input has no place beside it.
Live input proper: `--raw` reads headerless 16-bit little-endian mono PCM
at `--rate`, from standard input or the one PATH given; `--follow` prints
each segment the moment nothing later can change it (JSON lines, CSV rows or
table rows), flushing after each, and ends with the input's summary:

    arecord -f S16_LE -r 16000 -c 1 | korvanel --raw --follow -
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Callable
from typing import IO

from korvanel_tools.atomic import atomic_text
from korvanel_tools.audio import MAX_RATE, MIN_RATE, STDIN, read_audio, to_detector_input
from korvanel_tools.command.framework import EXIT_FAILED, EXIT_OK, PROG, report
from korvanel_tools.command.options import shaping_given
from korvanel_tools.detection import detect_file
from korvanel_tools.failures import failure_reason
from korvanel_tools.names import shown
from korvanel_tools.refine.presets import Preset
from korvanel_tools.reports import exchange, writers
from korvanel_tools.reports.records import audacity_labels, summary
from korvanel_tools.results import DETECTOR_RATE, Detection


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
    """Whether the command line reads standard input or live input (then run() handles it)."""
    return bool(args.raw or args.follow or args.rate is not None or STDIN in args.inputs)


def run(
    args: argparse.Namespace,
    parser: argparse.ArgumentParser,
    report_writer: Callable[[IO[str]], writers.ReportWriter],
) -> int:
    """Analyses the one input; report_writer makes the command's writer for
    the report when not following."""
    _check_usage(args, parser)
    (path,) = args.inputs
    raw_rate = (args.rate or DETECTOR_RATE) if args.raw else None
    try:
        with _output(args.output) as stream:
            if args.follow:
                # Segments are printed as the stream makes them final, so of a preset
                # that needs the whole signal only the detector settings apply.
                preset = args.preset
                if preset.frame_rules is None:
                    preset = Preset(preset.name, config=preset.config)
                follower = writers.follower(
                    args.format, stream, path, preset.to_dict(), args.channel is not None
                )
                detection = detect_file(
                    path, raw_rate=raw_rate, on_segment=follower.segment, preset=preset, channel=args.channel
                )
                follower.end(detection)
            else:
                _report_whole(args, path, raw_rate, stream, report_writer)
    except Exception as error:  # BrokenPipeError is the framework's
        if isinstance(error, BrokenPipeError):
            raise
        report(PROG, f"{shown(path)}: {failure_reason(error)}")
        return EXIT_FAILED
    return EXIT_OK


def _report_whole(
    args: argparse.Namespace,
    path: str,
    raw_rate: int | None,
    stream: IO[str],
    report_writer: Callable[[IO[str]], writers.ReportWriter],
) -> None:
    """The whole input, detected with the preset (the command's settings
    over it) and reported, drawn when --plot asks."""
    if args.plot is not None:
        audio = read_audio(path) if raw_rate is None else None
        if audio is None:
            raise ValueError("--plot needs a whole file")
        pcm = to_detector_input(audio)
        detection = args.preset.analyse(pcm, audio.sample_rate, audio.frames)
        from korvanel_tools.plot import plot_detection  # brings matplotlib, for --plot alone

        plot_detection(pcm, detection, args.plot, f"{shown(path)}: {summary(detection)}")
    else:
        detection = detect_file(path, raw_rate=raw_rate, preset=args.preset, channel=args.channel)
    if args.format in writers.BESIDE_INPUT:
        stream.write(_beside_input_text(args.format, path, detection))
        stream.flush()
        return
    writer = report_writer(stream)
    writer.write(path, detection)
    writer.close()


def _beside_input_text(output_format: str, path: str, detection: Detection) -> str:
    """What a format that writes beside an input holds for this one."""
    if output_format == "labels":
        return audacity_labels(detection)
    return exchange.FORMATS[output_format].render(exchange.RecordingIds().new(path), detection)


def _check_usage(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if len(args.inputs) != 1:
        parser.error(f"standard and live input (-, --raw, --follow) take one PATH, got {len(args.inputs)}")
    if args.rate is not None and not args.raw:
        parser.error("--rate applies to --raw input only (a WAV header states its own rate)")
    live = args.raw or args.follow
    if live and args.format in writers.BESIDE_INPUT:
        parser.error(f"--format {args.format} does not apply to live input (its files go beside a file)")
    if args.follow and shaping_given(args):
        parser.error("segment shaping does not apply to --follow (each segment is printed once final)")
    if live and args.plot is not None:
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
