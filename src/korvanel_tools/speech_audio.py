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
view of the input's rows. For files, `read_source` reads a sound file in the
sample type its encoding needs (int16, int32, float32 or float64), so that
what `write_audio` writes in the input's format, encoding, byte order and
sample rate holds exactly the input's samples (lossy encodings are decoded
and encoded again). `korvanel split` and `korvanel trim` are these functions
behind a command line (korvanel_tools.command.speech).
"""

from __future__ import annotations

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
from korvanel_tools.detection import detect_file
from korvanel_tools.refine.presets import Preset
from korvanel_tools.results import Segment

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


def speech_segments(source: Source, preset: Preset) -> tuple[Segment, ...]:
    """The source's speech segments, detected and shaped as the preset says."""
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
