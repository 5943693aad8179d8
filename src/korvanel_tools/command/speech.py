"""`korvanel split` and `korvanel trim`: speech-only audio files.

    korvanel split DIR PATH...   DIR/NAME.0001_1.508-3.780.wav, ... per segment
    korvanel trim PATH...        NAME.speech.wav beside each input
    korvanel trim PATH -o OUT    OUT

Inputs are named as for the `korvanel` command (files, folders searched
recursively, glob patterns). Each is detected as `korvanel` detects it, with the same
preset, detector settings and shaping options, and its speech is written by
korvanel_tools.speech_audio in the input's format, encoding, byte order and
sample rate. Pieces are numbered from 1 with at least four digits (more when
the count needs them, so that names sort in time order), followed by the
segment's start and end in seconds. Every file is written atomically; no
target is ever an input, nor written twice in a run, nor (for -o OUT) a file
that is there already, unless --overwrite says so; the names the command
makes itself (NAME.speech.EXT, the pieces) are its own and are replaced. A
failed input costs one line, the next input is still processed, and a piece
already written for it is removed. An input without speech gets no file.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Callable, Sequence
from pathlib import Path

from korvanel_tools.command.framework import (
    EXIT_FAILED,
    EXIT_OK,
    EXIT_STATUS_HELP,
    PROG,
    UsageError,
    report,
    run_command,
)
from korvanel_tools.command.options import add_detection_options, detection_preset
from korvanel_tools.command.targets import TargetError, Targets, check_target, check_writable_folder
from korvanel_tools.failures import failure_reason
from korvanel_tools.inputs import Found, Problem, expand_inputs
from korvanel_tools.names import shown
from korvanel_tools.speech_audio import (
    SPEECH_SUFFIX,
    Source,
    join_speech,
    read_source,
    speech_pieces,
    speech_segments,
    split_targets,
    trim_target,
    write_audio,
)

Job = Callable[[Source, Targets], list[Path]]


def split_main(argv: Sequence[str]) -> int:
    """`korvanel split DIR PATH...`: each speech segment as its own file in DIR."""
    name = f"{PROG} split"
    return run_command(name, lambda: _split(name, list(argv)))


def trim_main(argv: Sequence[str]) -> int:
    """`korvanel trim PATH... [-o OUT]`: each input without its non-speech."""
    name = f"{PROG} trim"
    return run_command(name, lambda: _trim(name, list(argv)))


def _split(name: str, argv: list[str]) -> int:
    parser = _parser(name, "Write each speech segment of each input as its own audio file in DIR.")
    parser.add_argument("folder", metavar="DIR", help="folder for the pieces (created if missing)")
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="PATH",
        help="audio files, folders (searched recursively) or glob patterns",
    )
    add_detection_options(parser)
    args = parser.parse_args(argv)
    _check_inputs(args.inputs)
    if not args.folder:
        raise UsageError("DIR: an empty name names nothing (an unset shell variable?)")
    preset = detection_preset(args)
    folder = Path(args.folder)
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise UsageError(f"{shown(args.folder)}: {failure_reason(error)}") from None
    check_writable_folder(shown(args.folder), folder)

    def split_one(source: Source, targets: Targets) -> list[Path]:
        segments = speech_segments(source, preset)
        paths = split_targets(source, segments, folder)
        targets.claim(paths, replace_existing=True)
        written: list[Path] = []
        try:
            for path, (_, piece) in zip(paths, speech_pieces(source.samples, segments), strict=True):
                write_audio(path, piece, source)
                written.append(path)
        except BaseException:
            for path in written:  # no input is left half split
                with contextlib.suppress(OSError):
                    os.unlink(path)
            raise
        return paths

    return _run(name, args.inputs, split_one)


def _trim(name: str, argv: list[str]) -> int:
    parser = _parser(
        name,
        f"Write each input with its non-speech removed, as NAME{SPEECH_SUFFIX}.EXT beside it "
        "(or to OUT for a single input).",
    )
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="PATH",
        help="audio files, folders (searched recursively) or glob patterns",
    )
    parser.add_argument("-o", "--output", metavar="OUT", help="the output file (one input only)")
    parser.add_argument("--overwrite", action="store_true", help="replace OUT when it exists")
    add_detection_options(parser)
    args = parser.parse_args(argv)
    _check_inputs(args.inputs)
    if args.output is not None and len(args.inputs) != 1:
        parser.error(f"--output names one file, but {len(args.inputs)} inputs were given")
    if args.output is not None:
        check_target("-o", args.output)
    preset = detection_preset(args)
    output = None if args.output is None else Path(args.output)

    def trim_one(source: Source, targets: Targets) -> list[Path]:
        target = output if output is not None else trim_target(source)
        if not source.names_format(target):
            raise TargetError(
                f"{shown(str(target))} would be {source.format} like its input, "
                f"not the {target.suffix[1:].upper()} its suffix names"
            )
        targets.claim([target], replace_existing=output is None or args.overwrite)
        segments = speech_segments(source, preset)
        if not segments:
            return []
        write_audio(target, join_speech(source.samples, segments), source)
        return [target]

    return _run(name, args.inputs, trim_one)


def _check_inputs(paths: list[str]) -> None:
    if "" in paths:
        raise UsageError("an empty PATH names nothing (an unset shell variable?)")


def _parser(name: str, description: str) -> argparse.ArgumentParser:
    return argparse.ArgumentParser(
        prog=name,
        description=f"{description} Files keep the input's format, encoding and sample rate; "
        "every file is written atomically and no input is ever replaced.",
        epilog=EXIT_STATUS_HELP,
    )


def _run(name: str, arguments: Sequence[str], job: Job) -> int:
    """Runs job for every input the arguments name (files, folders, glob
    patterns, as for the main command), one failure costing only that input;
    lists the files written."""
    items = expand_inputs(arguments)
    paths = [item.path for item in items if isinstance(item, Found)]
    targets = Targets(paths)
    failed = False
    for item in items:
        if isinstance(item, Problem):
            report(name, f"{shown(item.path)}: {item.reason}")
            failed = True
            continue
        path = item.path
        try:
            written = job(read_source(path), targets)
        except Exception as error:
            report(name, f"{shown(path)}: {failure_reason(error)}")
            failed = True
            continue
        if not written:
            report(name, f"{shown(path)}: no speech; nothing written")
        for target in written:
            sys.stdout.write(f"{shown(str(target))}\n")
            sys.stdout.flush()
    return EXIT_FAILED if failed else EXIT_OK
