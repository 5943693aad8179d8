"""Speech-only audio: the speech of a signal, joined or piece by piece, on arrays and files.

    >>> import korvanel_tools, soundfile
    >>> samples, rate = soundfile.read("examples/speech.wav", dtype="int16")
    >>> detection = korvanel_tools.detect(samples, rate)
    >>> speech = korvanel_tools.join_speech(samples, detection.segments)
    >>> for segment, piece in korvanel_tools.speech_pieces(samples, detection.segments): ...

`join_speech` gives the samples of every segment, in order, with an optional
gap of silence between them; `speech_pieces` gives each segment with its
samples. Both work at the input's own rate and channels: segments count
samples of the input (korvanel_tools.results.Segment), and each piece is a
view of the input's rows. On files:

    >>> korvanel_tools.speech_audio.trim_file("call.wav")            # call.speech.wav
    >>> korvanel_tools.speech_audio.split_file("call.wav", "pieces")  # pieces/call.0001_1.508-3.780.wav, ...

`speech_parts` gives the same on a file, at its own rate, for the channels
mixed, one channel or each (korvanel_tools.channels):

    >>> for part in korvanel_tools.speech_audio.speech_parts("call.wav", channel="each"):
    ...     for segment, samples in part.pieces(): ...      # or part.joined(gap=1600)

`read_source` reads a sound file in the sample type its encoding needs
(int16, int32, float32 or float64), so that what `write_audio` writes in the
input's format, encoding, byte order and sample rate holds exactly the
input's samples (lossy encodings are decoded and encoded again).
`trim_file` and `split_file` are read_source, speech_parts, join_speech or
speech_pieces and write_audio in a row, and `korvanel trim` and `korvanel
split` are the same steps behind a command line
(korvanel_tools.command.speech), byte for byte. With the
channels mixed (the default) the files hold every channel of the input;
with a channel chosen, that channel alone (mono), one file or set of pieces
per channel, named NAME.chN....
"""

from __future__ import annotations

import contextlib
import os
import stat
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import soundfile

from korvanel_tools.atomic import atomic_path
from korvanel_tools.audio import AudioError
from korvanel_tools.channels import ChannelChoice, channel_numbers, checked_channel
from korvanel_tools.detection import detect_file
from korvanel_tools.refine.presets import Preset
from korvanel_tools.results import Segment
from korvanel_tools.settings import SadConfig

SPEECH_SUFFIX = ".speech"

# Encodings read as int32 (more than 16 bits) or as floats; the rest hold at
# most 16 bits and are read as int16. Reading in the encoding's own type is
# what keeps the written samples identical.
_INT32_SUBTYPES = frozenset({"PCM_24", "PCM_32", "DWVW_24", "DWVW_N", "ALAC_20", "ALAC_24", "ALAC_32"})
_FLOAT_SUBTYPES = {"FLOAT": "float32", "DOUBLE": "float64"}
_LOSSY_SUBTYPES = frozenset({"VORBIS", "OPUS", "MPEG_LAYER_I", "MPEG_LAYER_II", "MPEG_LAYER_III"})
# Containers that are one format under the suffix of another: WAVE_FORMAT_EXTENSIBLE
# (24-bit, more than two channels) is a WAV to every reader.
_SAME_AS_SUFFIX = {"WAVEX": "WAV"}


def speech_pieces(
    samples: npt.NDArray[Any], segments: Sequence[Segment]
) -> Iterator[tuple[Segment, npt.NDArray[Any]]]:
    """Each segment with its samples (rows start to end of samples, every channel)."""
    for segment in segments:
        yield segment, samples[segment.start : segment.end]


def join_speech(samples: npt.NDArray[Any], segments: Sequence[Segment], gap: int = 0) -> npt.NDArray[Any]:
    """The samples of every segment in order, with gap samples of silence
    (zeros) between two segments; an empty array of the input's shape and
    type when there is no segment."""
    if gap < 0:
        raise ValueError(f"gap must be a number of samples, at least 0, got {gap}")
    pieces: list[npt.NDArray[Any]] = []
    silence = np.zeros((gap, *samples.shape[1:]), dtype=samples.dtype)
    for number, (_, piece) in enumerate(speech_pieces(samples, segments)):
        if number and gap:
            pieces.append(silence)
        pieces.append(piece)
    if not pieces:
        return samples[:0].copy()
    return np.concatenate(pieces)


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

    def names_format(self, target: Path) -> bool:
        """Whether target's suffix names this source's format, or no format at all."""
        named = target.suffix[1:].upper()
        if named not in soundfile.available_formats():
            return True
        return named == _SAME_AS_SUFFIX.get(self.format, self.format)


def read_source(path: str | os.PathLike[str]) -> Source:
    """Reads a sound file in its own sample type. Raises AudioError or OSError."""
    mode = os.stat(path).st_mode
    if stat.S_ISDIR(mode):
        raise AudioError("a folder, not an audio file")
    if not stat.S_ISREG(mode):  # the file is read twice: to detect, and its samples
        raise AudioError("not a regular file (a pipe or device cannot be split or trimmed)")
    try:
        with open(path, "rb") as handle, soundfile.SoundFile(handle) as file:
            samples = file.read(dtype=_sample_type(file.subtype), always_2d=True)
            return Source(Path(path), samples, int(file.samplerate), file.format, file.subtype, file.endian)
    except RuntimeError as error:  # soundfile.LibsndfileError and its kin
        reason = getattr(error, "error_string", str(error))
        raise AudioError(f"not a readable audio file ({reason})") from None


@dataclass(frozen=True, eq=False)
class SpeechPart:
    """The speech of one source on the channels mixed (channel None) or on
    one channel: samples are the source's at sample_rate (every channel, or
    that channel alone, shape (frames, 1)), segments its speech in them."""

    channel: int | None
    samples: npt.NDArray[Any]
    sample_rate: int
    segments: tuple[Segment, ...]

    def pieces(self) -> Iterator[tuple[Segment, npt.NDArray[Any]]]:
        """Each segment with its samples (speech_pieces)."""
        return speech_pieces(self.samples, self.segments)

    def joined(self, gap: int = 0) -> npt.NDArray[Any]:
        """The segments' samples joined, gap samples of silence apart (join_speech)."""
        return join_speech(self.samples, self.segments, gap)


def source_channels(source: Source, channel: ChannelChoice = None) -> list[int | None]:
    """The parts speech_parts gives for a source: [None] for the mix, [N],
    or every channel; AudioError when the source lacks channel N."""
    return channel_numbers(checked_channel(channel), source.samples.shape[1])


def speech_parts(
    source: Source | str | os.PathLike[str],
    *,
    preset: str | Preset | None = None,
    config: SadConfig | None = None,
    channel: ChannelChoice = None,
) -> list[SpeechPart]:
    """The speech of a source or of the sound file at a path (read_source),
    detected as detect_file detects it (preset, config and channel as
    there), one part per channel detected on its own (one part for the mix),
    in source_channels order:

        >>> for part in speech_parts("call.wav", channel="each"):
        ...     for segment, samples in part.pieces(): ...
    """
    if not isinstance(source, Source):
        source = read_source(source)
    detection = detect_file(source.path, preset=preset, config=config, channel=channel)
    return [
        SpeechPart(
            part.channel,
            source.samples if part.channel is None else source.samples[:, part.channel - 1 : part.channel],
            source.sample_rate,
            part.segments,
        )
        for part in detection.channel_parts
    ]


def split_targets(
    source: Source, segments: Sequence[Segment], folder: Path, channel: int | None = None
) -> list[Path]:
    """Where split writes each segment: FOLDER/NAME.NNNN_START-END.EXT
    (FOLDER/NAME.chN.NNNN_START-END.EXT for channel N)."""
    width = max(4, len(str(len(segments))))
    stem = source.path.stem + _channel_part(channel)
    return [
        folder / f"{stem}.{number:0{width}d}_{s.start_seconds:.3f}-{s.end_seconds:.3f}{source.suffix}"
        for number, s in enumerate(segments, start=1)
    ]


def trim_target(source: Source, channel: int | None = None) -> Path:
    """Where trim writes without a target: NAME.speech.EXT beside the input
    (NAME.chN.speech.EXT for channel N)."""
    return source.path.with_name(source.path.stem + _channel_part(channel) + SPEECH_SUFFIX + source.suffix)


def _channel_part(channel: int | None) -> str:
    return "" if channel is None else f".ch{channel}"


def split_pieces(
    parts: Sequence[SpeechPart], source: Source, folder: Path
) -> list[tuple[Path, npt.NDArray[Any]]]:
    """Every piece split writes: its file (split_targets) and samples (speech_pieces)."""
    return [
        (path, piece)
        for part in parts
        for path, (_, piece) in zip(
            split_targets(source, part.segments, folder, part.channel), part.pieces(), strict=True
        )
    ]


def trim_pieces(
    parts: Sequence[SpeechPart], targets: Sequence[Path], gap: int = 0
) -> list[tuple[Path, npt.NDArray[Any]]]:
    """What trim writes: for each part with speech, its target (one per part,
    in order) and the part's speech joined (join_speech, gap samples apart)."""
    return [(target, part.joined(gap)) for part, target in zip(parts, targets, strict=True) if part.segments]


def write_all(pieces: Sequence[tuple[Path, npt.NDArray[Any]]], source: Source) -> list[Path]:
    """Writes every (file, samples) with write_audio, in order; should one
    fail, those already written are removed (no input is left half
    written) and the error raised. Returns the files written."""
    written: list[Path] = []
    try:
        for path, samples in pieces:
            write_audio(path, samples, source)
            written.append(path)
    except BaseException:
        for path in written:
            with contextlib.suppress(OSError):
                os.unlink(path)
        raise
    return written


def trim_file(
    path: str | os.PathLike[str],
    target: str | os.PathLike[str] | None = None,
    *,
    gap: int = 0,
    preset: str | Preset | None = None,
    config: SadConfig | None = None,
    channel: ChannelChoice = None,
) -> list[Path]:
    """Writes the speech of the sound file at path, joined with gap samples
    of silence between segments, as a file of the input's kind: to target, or
    to NAME.speech.EXT beside it (NAME.chN.speech.EXT for a chosen channel; a
    target takes one channel only). preset, config and channel as for
    detect_file. Returns the files written: none for a channel without speech.
    Raises AudioError or OSError; an existing target is replaced."""
    source = read_source(path)
    numbers = source_channels(source, channel)
    if target is not None and len(numbers) != 1:
        raise ValueError(f"one target names one file, but {len(numbers)} channels are trimmed")
    targets = [Path(target)] if target is not None else [trim_target(source, n) for n in numbers]
    parts = speech_parts(source, preset=preset, config=config, channel=channel)
    return write_all(trim_pieces(parts, targets, gap), source)


def split_file(
    path: str | os.PathLike[str],
    folder: str | os.PathLike[str],
    *,
    preset: str | Preset | None = None,
    config: SadConfig | None = None,
    channel: ChannelChoice = None,
) -> list[Path]:
    """Writes each speech segment of the sound file at path as its own file
    of the input's kind in folder (which must exist), named as split_targets
    says; preset, config and channel as for detect_file. Returns the files
    written, in order. Raises AudioError or OSError; existing pieces of the
    same names are replaced."""
    source = read_source(path)
    parts = speech_parts(source, preset=preset, config=config, channel=channel)
    return write_all(split_pieces(parts, source, Path(folder)), source)


def write_audio(target: Path, samples: npt.NDArray[Any], source: Source) -> None:
    """samples written atomically as a file of the source's kind. An OSError
    (a full disk) is raised as itself, the target left as it was."""
    with atomic_path(target) as temporary, open(temporary, "wb") as file:
        guarded = _ErrorKeepingFile(file)
        try:
            soundfile.write(
                guarded,
                samples,
                source.sample_rate,
                subtype=source.subtype,
                endian=source.endian,
                format=source.format,
            )
        except Exception:  # libsndfile's error, or soundfile's check of a short write
            guarded.raise_kept()
            raise
        guarded.raise_kept()  # libsndfile may not notice a short write
        file.flush()
        os.fsync(file.fileno())


class _ErrorKeepingFile:
    """A file for soundfile's writer whose write keeps an OSError for later
    instead of raising it: libsndfile calls write from native code, where an
    exception is only printed (a traceback, "From cffi callback"), and then
    goes on with a file that fails."""

    def __init__(self, file: Any) -> None:
        self.file = file
        self.error: OSError | None = None

    def write(self, data: bytes) -> int:
        if self.error is not None:
            return 0
        try:
            written: int = self.file.write(data)
        except OSError as error:
            self.error = error
            return 0
        return written

    def raise_kept(self) -> None:
        if self.error is not None:
            raise self.error

    def __getattr__(self, name: str) -> Any:
        return getattr(self.file, name)


def _sample_type(subtype: str) -> str:
    if subtype in _FLOAT_SUBTYPES:
        return _FLOAT_SUBTYPES[subtype]
    if subtype in _LOSSY_SUBTYPES:
        return "float32"
    return "int32" if subtype in _INT32_SUBTYPES else "int16"
