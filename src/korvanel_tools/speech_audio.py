"""Speech-only audio: each segment as its own file (`korvanel split`), or one
file with the non-speech removed (`korvanel trim`).

Each input is read with soundfile in the sample type its encoding needs
(int16, int32, float32 or float64), its segments are detected as the `korvanel`
command detects them, with the same preset and detector settings (--preset,
--score-threshold, ..., see korvanel_tools.presets) and the same shaping
options (see korvanel_tools.shaping), and the segments' samples, every channel as it is, are
written in the input's format, encoding, byte order and sample rate. PCM,
float, FLAC and ALAC outputs hold exactly the input's samples; lossy encodings
(Ogg Vorbis, Opus, MP3) are decoded and encoded again.

    korvanel split DIR PATH...   DIR/NAME.0001_1.508-3.780.wav, ... per segment
    korvanel trim PATH...        NAME.speech.wav beside each input
    korvanel trim PATH -o OUT    OUT

Pieces are numbered from 1 with at least four digits (more when the count
needs them, so that names sort in time order), followed by the segment's
start and end in seconds. Every file is written atomically (a temporary file
renamed into place), and no target is ever one of the inputs: a target that
is an input (compared by device and inode, so links count too) or that this
run has already written (two inputs of the same name) makes that input fail
before any of its files is written, and so does an OUT whose suffix names
another format than the input's. An input without speech gets no file.
"""

from __future__ import annotations

import argparse
import os
import stat
import sys
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import soundfile

from korvanel_tools import presets
from korvanel_tools import shaping as shaping_options
from korvanel_tools.atomic import atomic_path
from korvanel_tools.audio import AudioError
from korvanel_tools.detection import Segment, detect_file
from korvanel_tools.presets import Preset

SPEECH_SUFFIX = ".speech"
EXIT_OK, EXIT_FAILED, EXIT_INTERRUPTED = 0, 1, 130

# Encodings read as int32 (more than 16 bits) or as floats; the rest hold at
# most 16 bits and are read as int16. Reading in the encoding's own type is
# what keeps the written samples identical.
_INT32_SUBTYPES = frozenset({"PCM_24", "PCM_32", "DWVW_24", "DWVW_N", "ALAC_20", "ALAC_24", "ALAC_32"})
_FLOAT_SUBTYPES = {"FLOAT": "float32", "DOUBLE": "float64"}
_LOSSY_SUBTYPES = frozenset({"VORBIS", "OPUS", "MPEG_LAYER_I", "MPEG_LAYER_II", "MPEG_LAYER_III"})


@dataclass(frozen=True, eq=False)
class Source:
    """An input as read: samples of shape (frames, channels) in the
    encoding's own type, and what it takes to write the same kind of file."""

    path: Path
    samples: npt.NDArray[Any]
    sample_rate: int
    format: str
    subtype: str
    endian: str

    @property
    def suffix(self) -> str:
        return self.path.suffix or "." + self.format.lower()


def read_source(path: str | os.PathLike[str]) -> Source:
    """Reads a sound file in its own sample type. Raises AudioError or OSError."""
    if not stat.S_ISREG(os.stat(path).st_mode):  # the file is read twice: to detect, and its samples
        raise AudioError("not a regular file (a pipe or device cannot be split or trimmed)")
    try:
        with open(path, "rb") as handle, soundfile.SoundFile(handle) as file:
            samples = file.read(dtype=_sample_type(file.subtype), always_2d=True)
            return Source(Path(path), samples, int(file.samplerate), file.format, file.subtype, file.endian)
    except RuntimeError as error:  # soundfile.LibsndfileError and its kin
        reason = getattr(error, "error_string", str(error))
        raise AudioError(f"not a readable audio file ({reason})") from None


def speech_segments(source: Source, preset: Preset) -> tuple[Segment, ...]:
    """The source's speech segments, detected and shaped as the command does
    with this preset (the command's settings over it)."""
    return detect_file(source.path, preset=preset).segments


def split_targets(source: Source, segments: Sequence[Segment], folder: Path) -> list[Path]:
    """Where split writes each segment: FOLDER/NAME.NNNN_START-END.EXT."""
    width = max(4, len(str(len(segments))))
    return [
        folder
        / f"{source.path.stem}.{number:0{width}d}_{s.start_seconds:.3f}-{s.end_seconds:.3f}{source.suffix}"
        for number, s in enumerate(segments, start=1)
    ]


def trim_target(source: Source) -> Path:
    """Where trim writes without -o: NAME.speech.EXT beside the input."""
    return source.path.with_name(source.path.stem + SPEECH_SUFFIX + source.suffix)


def write_audio(target: Path, samples: npt.NDArray[Any], source: Source) -> None:
    """samples written atomically as a file of the source's kind."""
    with atomic_path(target) as temporary, open(temporary, "wb") as file:
        soundfile.write(
            file,
            samples,
            source.sample_rate,
            subtype=source.subtype,
            endian=source.endian,
            format=source.format,
        )
        file.flush()
        os.fsync(file.fileno())


class TargetError(Exception):
    """A target that must not be written; the message says why."""


@dataclass
class Targets:
    """Guards the targets of one run: never an input, never written twice."""

    inputs: frozenset[tuple[int, int]]
    written: set[Path] = field(default_factory=set)

    @classmethod
    def protecting(cls, paths: Iterable[str | os.PathLike[str]]) -> Targets:
        return cls(frozenset(identity for path in paths if (identity := _identity(path)) is not None))

    def claim(self, targets: Sequence[Path]) -> None:
        """Checks every target of one input before any is written."""
        for target in targets:
            if _identity(target) in self.inputs:
                raise TargetError(f"{target} is one of the inputs and is not replaced")
            if target.absolute() in self.written:
                raise TargetError(f"{target} was written for an earlier input (inputs of the same name?)")
        self.written.update(target.absolute() for target in targets)


def _check_suffix(target: Path, source: Source) -> None:
    """Refuses an output whose suffix names another format than the input's,
    which the file would not be."""
    named = target.suffix[1:].upper()
    if named in soundfile.available_formats() and named != source.format:
        raise TargetError(
            f"{target} would be {source.format} like its input, not the {named} its suffix names"
        )


def _identity(path: str | os.PathLike[str]) -> tuple[int, int] | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def split_main(argv: Sequence[str]) -> int:
    """`korvanel split DIR PATH...`: each speech segment as its own file in DIR."""
    parser = _parser("split", "Write each speech segment of each input as its own audio file in DIR.")
    parser.add_argument("folder", metavar="DIR", type=Path, help="folder for the pieces (created if missing)")
    parser.add_argument("inputs", nargs="+", metavar="PATH", help="audio files")
    _add_detection_options(parser)
    args = parser.parse_args(argv)
    preset = _preset(args, parser)
    try:
        args.folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        _complain("split", str(args.folder), _reason(error))
        return EXIT_FAILED

    def split_one(source: Source, targets: Targets) -> list[Path]:
        segments = speech_segments(source, preset)
        paths = split_targets(source, segments, args.folder)
        targets.claim(paths)
        for path, segment in zip(paths, segments, strict=True):
            write_audio(path, source.samples[segment.start : segment.end], source)
        return paths

    return _run("split", args.inputs, split_one)


def trim_main(argv: Sequence[str]) -> int:
    """`korvanel trim PATH... [-o OUT]`: each input without its non-speech."""
    parser = _parser(
        "trim",
        f"Write each input with its non-speech removed, as NAME{SPEECH_SUFFIX}.EXT beside it "
        "(or to OUT for a single input).",
    )
    parser.add_argument("inputs", nargs="+", metavar="PATH", help="audio files")
    parser.add_argument("-o", "--output", metavar="OUT", type=Path, help="the output file (one input only)")
    _add_detection_options(parser)
    args = parser.parse_args(argv)
    preset = _preset(args, parser)
    if args.output is not None and len(args.inputs) != 1:
        parser.error(f"--output names one file, but {len(args.inputs)} inputs were given")

    def trim_one(source: Source, targets: Targets) -> list[Path]:
        segments = speech_segments(source, preset)
        target = args.output if args.output is not None else trim_target(source)
        _check_suffix(target, source)
        targets.claim([target])
        if not segments:
            return []
        speech = np.concatenate([source.samples[s.start : s.end] for s in segments])
        write_audio(target, speech, source)
        return [target]

    return _run("trim", args.inputs, trim_one)


def _add_detection_options(parser: argparse.ArgumentParser) -> None:
    """The main command's shaping options, --preset and detector settings."""
    shaping_options.add_arguments(parser)
    presets.add_arguments(parser)


def _preset(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Preset:
    """The preset that the options ask for, the explicit ones over it (ends
    through parser.error for an invalid value, naming the option)."""
    shaping_options.from_arguments(args, parser)  # names a shaping option that is wrong
    return presets.from_arguments(args, parser)


def _parser(name: str, description: str) -> argparse.ArgumentParser:
    return argparse.ArgumentParser(
        prog=f"korvanel {name}",
        description=f"{description} Files keep the input's format, encoding and sample rate; "
        "every file is written atomically and no input is ever replaced.",
        epilog="Exit status: 0 all inputs done, 1 some input failed, 2 usage error, 130 interrupted.",
    )


def _run(command: str, paths: Sequence[str], job: Callable[[Source, Targets], list[Path]]) -> int:
    """Runs job for every input, one failure costing only that input; prints the files written."""
    targets = Targets.protecting(paths)
    failed = False
    try:
        for path in paths:
            try:
                written = job(read_source(path), targets)
            except (AudioError, TargetError, OSError, ValueError, RuntimeError, MemoryError) as error:
                _complain(command, path, _reason(error))
                failed = True
                continue
            if not written:
                _complain(command, path, "no speech; nothing written")
            for target in written:
                print(target, flush=True)
    except KeyboardInterrupt:
        _complain(command, "", "interrupted")
        return EXIT_INTERRUPTED
    return EXIT_FAILED if failed else EXIT_OK


def _complain(command: str, path: str, message: str) -> None:
    print(f"korvanel {command}: {path + ': ' if path else ''}{message}", file=sys.stderr, flush=True)


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror.lower() + (f": {error.filename}" if error.filename else "")
    if isinstance(error, RuntimeError) and hasattr(error, "error_string"):  # soundfile's errors
        return f"cannot be written ({error.error_string})"
    return str(error) or type(error).__name__


def _sample_type(subtype: str) -> str:
    if subtype in _FLOAT_SUBTYPES:
        return _FLOAT_SUBTYPES[subtype]
    if subtype in _LOSSY_SUBTYPES:
        return "float32"
    return "int32" if subtype in _INT32_SUBTYPES else "int16"
