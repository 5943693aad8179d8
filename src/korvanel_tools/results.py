"""What a detection gives: segments, the per-frame trace, and the time axes.

The ground floor of the package: every other module builds on these types,
and this module imports nothing of the package but the native constants.
The detector works on a 16 kHz axis (`DETECTOR_RATE`); a segment carries its
bounds on that axis and on the input's own (`to_input_axis`), and `reduce`
is the detector's own reduction of segments to do_sad's result.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field, replace

import numpy as np
import numpy.typing as npt

from korvanel_tools import _native

DETECTOR_RATE: int = _native.SAMPLE_RATE
FRAME_LENGTH: int = _native.FRAME_LENGTH
HOP: int = _native.HOP


@dataclass(frozen=True, slots=True)
class Segment:
    """One stretch of speech, the half-open interval [start, end).

    start and end count samples of the input at its own sample rate;
    start_seconds and end_seconds are the same bounds in seconds.
    detector_start and detector_end are the bounds as the detector found them
    on the 16 kHz axis (identical to start and end for 16 kHz input). level is
    the segment's energy level as the detector computes it. channel is the
    channel it was found on, numbered from 1, when one was chosen (see
    korvanel_tools.channels); None for the channels mixed, the default.
    """

    start: int
    end: int
    start_seconds: float
    end_seconds: float
    level: float
    detector_start: int
    detector_end: int
    channel: int | None = None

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
    it was not asked for. channel: the one channel detected (numbered from
    1), None for the channels mixed or for every channel on its own. channels:
    for every channel on its own, each channel's detection in channel order
    (with its do_sad and frames); segments then hold every channel's segments
    in time order (by start, then channel), do_sad their reduction over all
    channels (see combine_channels) and frames is None. Empty otherwise.
    """

    sample_rate: int
    num_samples: int
    segments: tuple[Segment, ...]
    do_sad: tuple[int, ...]
    frames: FrameTrace | None = field(default=None, repr=False, compare=False)
    channel: int | None = None
    channels: tuple[Detection, ...] = field(default=(), repr=False)

    @property
    def speech_found(self) -> bool:
        return len(self.do_sad) == 3

    @property
    def by_channel(self) -> bool:
        """Whether a channel was chosen (one, or each): its segments carry their channel."""
        return self.channel is not None or bool(self.channels)

    @property
    def channel_parts(self) -> tuple[Detection, ...]:
        """The detection of every channel on its own; for one channel or the mix, itself alone."""
        return self.channels or (self,)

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


def detector_segment(
    start: int, end: int, level: float, sample_rate: int, num_samples: int, channel: int | None = None
) -> Segment:
    """The segment the detector found at [start, end) on the 16 kHz axis, for
    an input of num_samples samples at sample_rate Hz (on channel, when one was chosen)."""
    return Segment(
        start=to_input_axis(start, sample_rate, num_samples),
        end=to_input_axis(end, sample_rate, num_samples),
        start_seconds=start / DETECTOR_RATE,
        end_seconds=end / DETECTOR_RATE,
        level=level,
        detector_start=start,
        detector_end=end,
        channel=channel,
    )


def to_input_axis(position: int, sample_rate: int, num_samples: int) -> int:
    """A 16 kHz position as the nearest sample of the input (exact integers)."""
    if sample_rate == DETECTOR_RATE:
        return position
    return min((position * sample_rate + DETECTOR_RATE // 2) // DETECTOR_RATE, num_samples)


def reduce(segments: tuple[Segment, ...]) -> tuple[int, ...]:
    """do_sad's reduction of segments: (first start, last end, integer mean
    of the levels' integer parts) on the 16 kHz axis, or (0,)."""
    if not segments:
        return (0,)
    total = sum(int(s.level) for s in segments)
    return (segments[0].detector_start, segments[-1].detector_end, total // len(segments))


def on_channel(detection: Detection, channel: int) -> Detection:
    """detection, found on channel alone, with its segments saying so."""
    return replace(
        detection,
        segments=tuple(replace(segment, channel=channel) for segment in detection.segments),
        channel=channel,
    )


def combine_channels(detections: Sequence[Detection]) -> Detection:
    """One detection of every channel on its own, from each channel's (in
    channel order, channel 1 first, each made by on_channel). Its segments are
    all channels' in time order (by start, then channel); its do_sad is
    (earliest start, latest end, integer mean of every segment's integer
    level) over them, or (0,)."""
    if not detections:
        raise ValueError("no channel to combine")
    segments = tuple(
        sorted(
            (segment for detection in detections for segment in detection.segments),
            key=lambda s: (s.detector_start, s.channel or 0),
        )
    )
    do_sad: tuple[int, ...] = (0,)
    if segments:
        total = sum(int(s.level) for s in segments)
        do_sad = (
            segments[0].detector_start,
            max(s.detector_end for s in segments),
            total // len(segments),
        )
    return Detection(
        sample_rate=detections[0].sample_rate,
        num_samples=detections[0].num_samples,
        segments=segments,
        do_sad=do_sad,
        channels=tuple(detections),
    )
