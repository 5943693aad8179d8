"""Cutting segments where the level sinks to the noise floor.

Under a crowd of talkers the detector's voicing test passes frames of the
crowd as readily as frames of the talker in front of it: with the lower
score threshold of the tuned preset, voiced frames come often enough to hold
one run open across every pause, so whole recordings become one segment.
What the crowd does not have is the foreground talker's energy on top of
its own: over a few syllables, a stretch of speech carries the noise's power
plus the speech's, a pause the noise's alone.

`NoiseFloorGate` measures that. Each frame's power (its spectral energy
squared) is averaged over `window` seconds around it; the noise floor is a
low `percentile` of these averages over the whole signal, which lands in the
pauses; a frame is above the floor when its average exceeds the floor by
`above_db`. `gate(detection, NoiseFloorGate())` keeps the parts of each
segment where the frames are above the floor. A signal whose floor is
digital silence (power 0) keeps every segment whole, as does a noise whose
level never moves, where speech always lies above it; so do segments
wholly above the floor, which keep their bounds to the sample. A part is cut
at the centres of the first and last frames above the floor.

Measured over the labelled set of benchmarks/accuracy.py: averaged over
0.4 s, the pauses of speech under 18-talker babble at 0 dB SNR lie within
1.1 dB of the 10th percentile in 90 % of their frames, the sentences more
than 1.2 dB above it in 90 % of theirs; under white and pink noise they are
further apart. Because it needs the average to stay down for a good part of
the window, a speech-only recording loses at most its longest breaths.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from korvanel_tools.audio import DETECTOR_RATE
from korvanel_tools.detection import FRAME_LENGTH, HOP, Detection, FrameTrace, Segment, _segment


@dataclass(frozen=True)
class NoiseFloorGate:
    """When a frame counts as above the noise floor.

    window: seconds over which each frame's power is averaged (centred on
    the frame). percentile: the floor is this percentile (0..100) of the
    averages over the signal's measured frames. above_db: a frame is above
    the floor when its average exceeds the floor by more than this many dB.
    plateau_percentile, max_spread_db: the floor counts only when it lies on
    a plateau of noise, the plateau_percentile-th percentile of the averages
    no more than max_spread_db below it; otherwise every frame is above it.
    min_pause: stretches below the floor shorter than this many seconds
    count as above it.
    """

    window: float = 0.4
    percentile: float = 10.0
    above_db: float = 0.8
    plateau_percentile: float = 2.0
    max_spread_db: float = 1.0
    min_pause: float = 0.4

    def __post_init__(self) -> None:
        _check("window", self.window, HOP / DETECTOR_RATE, 60.0)
        _check("percentile", self.percentile, 0.0, 100.0)
        _check("above_db", self.above_db, 0.0, 60.0)
        _check("plateau_percentile", self.plateau_percentile, 0.0, self.percentile)
        _check("max_spread_db", self.max_spread_db, 0.0, 60.0)
        _check("min_pause", self.min_pause, 0.0, 60.0)

    @property
    def window_frames(self) -> int:
        """The averaging window in frames (odd, so that it centres on a frame)."""
        return 2 * round(self.window * DETECTOR_RATE / HOP / 2) + 1

    @property
    def min_pause_frames(self) -> int:
        return round(self.min_pause * DETECTOR_RATE / HOP)

    def to_dict(self) -> dict[str, float]:
        return dataclasses.asdict(self)


def _check(name: str, value: object, low: float, high: float) -> None:
    number = value if isinstance(value, int | float) and not isinstance(value, bool) else math.nan
    if not low <= number <= high:
        raise ValueError(f"{name} must be a number in [{low:g}, {high:g}], got {value!r}")


def above_floor(frames: FrameTrace, signal_end: int, rule: NoiseFloorGate) -> npt.NDArray[np.bool_]:
    """One flag per frame of the trace: its averaged power lies above the
    noise floor. Frames that reach past signal_end (16 kHz samples) are not
    measured and count for nothing in the averages; a trace without any
    measured frame, or without a floor (0, or not on a plateau), is above
    the floor everywhere."""
    everywhere = np.ones(frames.start.size, dtype=np.bool_)
    measured = frames.start.astype(np.int64) + FRAME_LENGTH < signal_end
    if not measured.any():
        return everywhere
    power = np.where(measured, frames.energy, 0.0) ** 2
    averages = _centred_sums(power, rule.window_frames) / np.maximum(
        _centred_sums(measured.astype(np.float64), rule.window_frames), 1.0
    )
    plateau, floor = np.percentile(averages[measured], (rule.plateau_percentile, rule.percentile)).tolist()
    if floor <= 0.0 or plateau < floor * 10.0 ** (-rule.max_spread_db / 10.0):
        return everywhere
    above: npt.NDArray[np.bool_] = averages > floor * 10.0 ** (rule.above_db / 10.0)
    starts, ends = _runs(~above)
    for start, end in zip(starts.tolist(), ends.tolist(), strict=True):
        if end - start < rule.min_pause_frames:
            above[start:end] = True
    return above


def _runs(flags: npt.NDArray[np.bool_]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Starts and ends (exclusive) of the runs of true flags."""
    padded = np.concatenate(([False], flags, [False])).astype(np.int8)
    edges = np.flatnonzero(np.diff(padded))
    return edges[::2], edges[1::2]


def _centred_sums(values: npt.NDArray[np.float64], width: int) -> npt.NDArray[np.float64]:
    """Sums over width values centred on each one (fewer at the ends), for any length."""
    half = (width - 1) // 2
    sums: npt.NDArray[np.float64] = np.convolve(values, np.ones(width))[half : half + values.size]
    return sums


def gate(detection: Detection, rule: NoiseFloorGate) -> tuple[Segment, ...]:
    """The parts of the detection's segments that lie above the noise floor
    (see the module's docstring), in time order; each part keeps its
    segment's level. Needs the frame trace (ValueError without it)."""
    return tuple(part for parts in gate_each(detection, rule) for part in parts)


def gate_each(detection: Detection, rule: NoiseFloorGate) -> list[tuple[Segment, ...]]:
    """gate's parts of each of the detection's segments, one tuple per
    segment (empty for a segment wholly at the floor)."""
    frames = detection.frames
    if frames is None:
        raise ValueError("the noise floor gate needs the detection's frame trace (keep_frames=True)")
    signal_end = detection.num_samples * DETECTOR_RATE // detection.sample_rate
    above = above_floor(frames, signal_end, rule)
    if above.all():
        return [(segment,) for segment in detection.segments]
    centres = frames.start.astype(np.int64) + FRAME_LENGTH // 2
    starts, ends = _runs(above)
    # A stretch above the floor reaches from its first frame's centre to its last one's,
    # or to the signal's bound where it begins or ends with the trace.
    lows = np.where(starts == 0, 0, centres[starts])
    highs = np.where(ends == above.size, signal_end, centres[ends - 1])
    return [_parts(segment, lows, highs, detection) for segment in detection.segments]


def _parts(
    segment: Segment, lows: npt.NDArray[np.int64], highs: npt.NDArray[np.int64], detection: Detection
) -> tuple[Segment, ...]:
    """segment within each stretch [lows[i], highs[i]] that it overlaps."""
    first = int(np.searchsorted(highs, segment.detector_start, side="right"))
    last = int(np.searchsorted(lows, segment.detector_end, side="left"))
    parts: list[Segment] = []
    for low, high in zip(lows[first:last].tolist(), highs[first:last].tolist(), strict=True):
        start, end = max(segment.detector_start, low), min(segment.detector_end, high)
        if (start, end) == (segment.detector_start, segment.detector_end):
            parts.append(segment)
        elif start < end:
            parts.append(_segment(start, end, segment.level, detection.sample_rate, detection.num_samples))
    return tuple(parts)
