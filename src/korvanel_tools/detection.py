"""Speech detection on files and arrays, with every segment and frame.

`detect` takes samples with their sample rate, `detect_file` a path. Both run
the detector on the 16 kHz mono int16 version of the signal (see
`korvanel_tools.audio`) and report its segments on the input's own time axis.
`detect_file` reads the file block by block into a stream detector, so that
its memory does not grow with the file's length. The outer span and mean
level are the detector's own reduction, the very values `korvanel.do_sad`
returns for the same 16 kHz samples.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Protocol

import numpy as np
import numpy.typing as npt

from korvanel_tools import _native
from korvanel_tools.audio import (
    DETECTOR_RATE,
    MAX_DETECTOR_SAMPLES,
    Audio,
    AudioError,
    Block,
    BlockConverter,
    Int16Array,
    open_audio,
    sample_array,
    sample_columns,
    to_16bit_scale,
    to_detector_input,
    too_long_reason,
)
from korvanel_tools.settings import SadConfig

if TYPE_CHECKING:
    from korvanel_tools.presets import Preset

FRAME_LENGTH: int = _native.FRAME_LENGTH
HOP: int = _native.HOP


@dataclass(frozen=True, slots=True)
class Segment:
    """One stretch of speech, the half-open interval [start, end).

    start and end count samples of the input at its own sample rate;
    start_seconds and end_seconds are the same bounds in seconds.
    detector_start and detector_end are the bounds as the detector found them
    on the 16 kHz axis (identical to start and end for 16 kHz input). level is
    the segment's energy level as the detector computes it.
    """

    start: int
    end: int
    start_seconds: float
    end_seconds: float
    level: float
    detector_start: int
    detector_end: int

    @property
    def duration_seconds(self) -> float:
        return self.end_seconds - self.start_seconds


@dataclass(frozen=True, eq=False)
class FrameTrace:
    """The detector's view of every frame, one entry per frame start.

    start holds frame starts on the 16 kHz axis (each frame covers FRAME_LENGTH
    samples from there); energy is the frame's spectral energy, voiced whether
    its pitch was accepted, score its harmonic score and f0 its fundamental in
    Hz (0 for frames that were not scored or not voiced).
    """

    start: npt.NDArray[np.int32]
    energy: npt.NDArray[np.float64]
    voiced: npt.NDArray[np.bool_]
    score: npt.NDArray[np.float64]
    f0: npt.NDArray[np.float64]

    @property
    def centre_seconds(self) -> npt.NDArray[np.float64]:
        """Each frame's centre in seconds, where its pitch belongs in time."""
        centres: npt.NDArray[np.float64] = (self.start + FRAME_LENGTH / 2) / DETECTOR_RATE
        return centres


@dataclass(frozen=True, slots=True)
class Detection:
    """What the detector found in one signal.

    segments: every speech segment in time order (half-open intervals, see
    Segment). do_sad: the detector's reduction, exactly korvanel.do_sad's
    result on the 16 kHz samples: (first start, last end, mean level) in
    16 kHz samples, or (0,) when no speech was found. sample_rate and
    num_samples describe the input; frames is the per-frame trace, None when
    it was not asked for.
    """

    sample_rate: int
    num_samples: int
    segments: tuple[Segment, ...]
    do_sad: tuple[int, ...]
    frames: FrameTrace | None = field(default=None, repr=False, compare=False)

    @property
    def speech_found(self) -> bool:
        return len(self.do_sad) == 3

    @property
    def span(self) -> tuple[int, int] | None:
        """(first start, last end) on the 16 kHz axis, as do_sad gives them."""
        return (self.do_sad[0], self.do_sad[1]) if self.speech_found else None

    @property
    def span_seconds(self) -> tuple[float, float] | None:
        span = self.span
        return None if span is None else (span[0] / DETECTOR_RATE, span[1] / DETECTOR_RATE)

    @property
    def mean_level(self) -> int | None:
        """The integer mean of the segment levels, as do_sad gives it."""
        return self.do_sad[2] if self.speech_found else None

    @property
    def duration_seconds(self) -> float:
        return self.num_samples / self.sample_rate


def detect(
    samples: npt.ArrayLike,
    sample_rate: int,
    *,
    config: SadConfig | None = None,
    preset: str | Preset | None = None,
) -> Detection:
    """Finds speech in an array of samples taken at sample_rate Hz.

    samples has shape (frames,) or (frames, channels), the layout soundfile
    returns; channels are mixed by their mean. What a sample means depends on
    its dtype (either byte order):

    - int16: 16-bit PCM, used as it is (16 kHz mono reaches the detector
      unchanged, so the result is do_sad's);
    - int32: 32-bit PCM, full scale 2**31 (soundfile's dtype="int32");
    - uint8: 8-bit unsigned PCM, 128 being silence (8-bit WAV);
    - floating point: the -1..1 scale, clipped beyond it;
    - int64 and the other integer types but int8 (what numpy makes of a list
      of ints), and lists of ints: 16-bit sample values.

    Refused, because they would be misread: an array with more columns than
    rows (channels first: pass samples.T); int32 samples all within the 16-bit
    range (16-bit values stored wide, which as 32-bit PCM would lie below
    -96 dBFS: pass samples.astype(np.int16)); float samples beyond
    korvanel_tools.audio.FLOAT_LIMIT (16-bit values as floats: divide them
    by 32768), NaN or infinite; integer samples of other types outside
    -32768..32767. These raise ValueError (an AudioError too), as do a shape
    of other than one or two dimensions and no channels; raw bytes and
    dtypes that say nothing about a scale (bool, int8, complex, objects) raise
    TypeError. config: the detector settings (default: the shipped
    configuration). preset: a name from korvanel_tools.PRESETS (default
    "exact", the specified detector) or a Preset; config, when given,
    replaces its detector settings (see korvanel_tools.presets).
    """
    if sample_rate <= 0:
        raise ValueError(f"sample_rate must be positive, got {sample_rate}")
    array = sample_array(samples, sequences=True)
    columns = sample_columns(array, sample_rate=sample_rate, whole_signal=True)
    if columns.dtype == np.int16 and columns.shape[1] == 1 and sample_rate == DETECTOR_RATE:
        pcm = np.ascontiguousarray(columns[:, 0])  # no round trip through floats
        if preset is not None:
            return _preset(preset, config).analyse(pcm, DETECTOR_RATE, int(pcm.size))
        return analyse(pcm, DETECTOR_RATE, int(pcm.size), config=config)
    return detect_audio(Audio(to_16bit_scale(columns), int(sample_rate)), config=config, preset=preset)


Progress = Callable[[int, int | None], None]
"""Called after each block with the frames read so far and the total (None: unknown)."""


def detect_file(
    path: str | os.PathLike[str],
    *,
    keep_frames: bool = False,
    progress: Progress | None = None,
    raw_rate: int | None = None,
    on_segment: Callable[[Segment], None] | None = None,
    config: SadConfig | None = None,
    preset: str | Preset | None = None,
) -> Detection:
    """Finds speech in a sound file, a FIFO or standard input ("-"), read in
    blocks (see korvanel_tools.audio.open_audio; raw_rate reads headerless
    16-bit mono PCM). keep_frames keeps the per-frame trace; on_segment is
    called with each segment as soon as it is final; progress after each
    block; config and preset as for `detect`. Raises AudioError or OSError
    naming the reason."""
    chosen = None if preset is None else _preset(preset, config)
    with open_audio(path, raw_rate=raw_rate) as reader:
        stream = _file_stream(
            reader.format.sample_rate, keep_frames=keep_frames, config=config, preset=chosen
        )
        total = reader.format.frames
        for block in reader.blocks():
            final = stream.feed(block)
            if on_segment is not None:
                for segment in final:
                    on_segment(segment)
            if progress is not None:
                progress(stream.num_samples, total)
        final = stream.finish()
    if on_segment is not None:
        for segment in final:
            on_segment(segment)
    return stream.detection()


def detect_audio(
    audio: Audio,
    *,
    keep_frames: bool = True,
    config: SadConfig | None = None,
    preset: str | Preset | None = None,
) -> Detection:
    """Finds speech in decoded audio (see korvanel_tools.audio); config and
    preset as for `detect`."""
    pcm = to_detector_input(audio)
    if preset is None:
        return analyse(pcm, audio.sample_rate, audio.frames, keep_frames=keep_frames, config=config)
    return _preset(preset, config).analyse(pcm, audio.sample_rate, audio.frames, keep_frames=keep_frames)


def _preset(preset: str | Preset, config: SadConfig | None) -> Preset:
    from korvanel_tools.presets import resolve  # presets builds on this module

    return resolve(preset, config=config)


def analyse(
    pcm: Int16Array,
    sample_rate: int,
    num_samples: int,
    *,
    keep_frames: bool = True,
    config: SadConfig | None = None,
) -> Detection:
    """Runs the detector on 16 kHz mono int16 samples that stand for
    num_samples samples of a signal at sample_rate Hz, with the given settings
    (default: the shipped configuration, whose results are do_sad's). The
    interpreter lock is released while the detector runs."""
    if pcm.size > MAX_DETECTOR_SAMPLES:
        raise AudioError(too_long_reason(pcm.size))
    pcm = np.ascontiguousarray(pcm, dtype=np.int16)
    native_config = (config or SadConfig()).native()
    native_segments, native_trace = _native.detect(pcm, int(pcm.size), native_config, keep_frames)
    segments = tuple(
        _segment(start, end, level, sample_rate, num_samples)
        for start, end, level in zip(
            native_segments.starts, native_segments.ends, native_segments.levels, strict=True
        )
    )
    return Detection(
        sample_rate=sample_rate,
        num_samples=num_samples,
        segments=segments,
        do_sad=tuple(_native.reduce_segments(native_segments)),
        frames=frame_trace(native_trace) if keep_frames else None,
    )


def frame_trace(native: _native.FrameTrace) -> FrameTrace:
    """The detector's per-frame record as arrays."""
    return FrameTrace(
        start=np.array(native.starts, dtype=np.int32),
        energy=np.array(native.energies, dtype=np.float64),
        voiced=np.array(native.voiced, dtype=np.bool_),
        score=np.array(native.scores, dtype=np.float64),
        f0=np.array(native.f0s, dtype=np.float64),
    )


class DetectorStream(Protocol):
    """What detect_file feeds: blocks of audio at the input's rate."""

    @property
    def num_samples(self) -> int: ...

    def feed(self, samples: Block) -> list[Segment]: ...

    def finish(self) -> list[Segment]: ...

    def detection(self) -> Detection: ...


def _file_stream(
    sample_rate: int, *, keep_frames: bool, config: SadConfig | None, preset: Preset | None
) -> DetectorStream:
    """What a file is fed to: the streaming detector, or, for a preset that
    needs the whole signal or every frame (its relative threshold, tone
    rejection, moved starts, shaping), the whole signal gathered first."""
    if preset is None or preset.is_exact:
        from korvanel_tools.stream import Stream  # it builds on this module

        chosen = config if preset is None else preset.config
        return Stream(sample_rate, config=chosen, keep_frames=keep_frames)
    return _WholeSignal(sample_rate, keep_frames=keep_frames, config=config, preset=preset)


class _WholeSignal:
    """Collects the converted blocks and detects on the whole signal at finish."""

    def __init__(
        self, sample_rate: int, *, keep_frames: bool, config: SadConfig | None, preset: Preset | None = None
    ) -> None:
        self.sample_rate = sample_rate
        self.keep_frames = keep_frames
        self.config = config
        self.preset = preset
        self._converter = BlockConverter(sample_rate)
        self._blocks: list[Int16Array] = []
        self._detected = 0
        self._result: Detection | None = None

    @property
    def num_samples(self) -> int:
        frames: int = self._converter.frames_in
        return frames

    def feed(self, samples: Block) -> list[Segment]:
        block = self._converter.convert(samples)
        self._detected += block.size
        if self._detected > MAX_DETECTOR_SAMPLES:
            raise AudioError(too_long_reason(self._detected))
        self._blocks.append(block.copy())
        return []

    def finish(self) -> list[Segment]:
        self._blocks.append(self._converter.finish())
        pcm = np.concatenate(self._blocks)
        self._blocks = []
        if self.preset is None:
            self._result = analyse(
                pcm, self.sample_rate, self.num_samples, keep_frames=self.keep_frames, config=self.config
            )
        else:
            self._result = self.preset.analyse(
                pcm, self.sample_rate, self.num_samples, keep_frames=self.keep_frames
            )
        return list(self._result.segments)

    def detection(self) -> Detection:
        if self._result is None:
            raise RuntimeError("detection() is available after finish()")
        return self._result


def _segment(start: int, end: int, level: float, sample_rate: int, num_samples: int) -> Segment:
    return Segment(
        start=_to_input_axis(start, sample_rate, num_samples),
        end=_to_input_axis(end, sample_rate, num_samples),
        start_seconds=start / DETECTOR_RATE,
        end_seconds=end / DETECTOR_RATE,
        level=level,
        detector_start=start,
        detector_end=end,
    )


def _to_input_axis(position: int, sample_rate: int, num_samples: int) -> int:
    """A 16 kHz position as the nearest sample of the input (exact integers)."""
    if sample_rate == DETECTOR_RATE:
        return position
    return min((position * sample_rate + DETECTOR_RATE // 2) // DETECTOR_RATE, num_samples)
