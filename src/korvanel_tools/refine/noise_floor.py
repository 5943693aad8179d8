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
segment where the frames are above the floor, each stretch above it ending
where a shorter average (`edge_window`) sinks to the floor too: the long
average keeps rising before speech begins and falling after it ends, most
of all when the speech stands far above the noise. A signal whose floor is
digital silence (power 0) keeps every segment whole, and so does one whose
quietest averages spread wider than a plateau of noise does (speech without
pauses); so do segments wholly above the floor, which keep their bounds to
the sample. A part is cut at the centres of the first and last frames above
the floor; stretches below it shorter than `min_pause` count as above it,
so that the gaps between words never cut a sentence.

Measured on speech under white, pink and 18-talker babble noise (the
voices of benchmarks/accuracy.py at other speeds and pauses): averaged over
0.4 s, the pauses under babble at 0 dB SNR lie within 1.0 dB of the 10th
percentile in 90 % of their frames, the sentences more than 1.7 dB above it
in 90 % of theirs; under white and pink noise they lie further apart. The
2nd percentile lies within 0.5 dB of the 10th under every one of these
noises, 1.9 to 2.4 dB below it in clean or noisy speech without pauses
(down to 10 dB SNR). Speech without pauses under babble as loud as itself
shows a plateau too (0.7 dB): there the gate cuts its quietest stretches.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from korvanel_tools.results import (
    DETECTOR_RATE,
    FRAME_LENGTH,
    HOP,
    Detection,
    FrameTrace,
    Segment,
    detector_segment,
)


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
    count as above it. edge_window: a stretch above the floor ends at its
    first and last frames whose power averaged over this many seconds is
    above the floor too (0: off), so that a long window's reach past the
    speech, which at a high SNR its tail keeps above the floor, is taken back.
    """

    window: float = 0.4
    percentile: float = 10.0
    above_db: float = 0.8
    plateau_percentile: float = 2.0
    max_spread_db: float = 1.0
    min_pause: float = 0.4
    edge_window: float = 0.15

    def __post_init__(self) -> None:
        _check("window", self.window, HOP / DETECTOR_RATE, 60.0)
        _check("percentile", self.percentile, 0.0, 100.0)
        _check("above_db", self.above_db, 0.0, 60.0)
        _check("plateau_percentile", self.plateau_percentile, 0.0, self.percentile)
        _check("max_spread_db", self.max_spread_db, 0.0, 60.0)
        _check("min_pause", self.min_pause, 0.0, 60.0)
        _check("edge_window", self.edge_window, 0.0, self.window)

    @property
    def min_pause_frames(self) -> int:
        return round(self.min_pause * DETECTOR_RATE / HOP)

    def to_dict(self) -> dict[str, float]:
        return dataclasses.asdict(self)


def _odd_frames(seconds: float) -> int:
    """A window of seconds in frames, odd so that it centres on a frame."""
    return 2 * round(seconds * DETECTOR_RATE / HOP / 2) + 1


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
    averages = _averages(power, measured, _odd_frames(rule.window))
    plateau, floor = np.percentile(averages[measured], (rule.plateau_percentile, rule.percentile)).tolist()
    if floor <= 0.0 or plateau < floor * 10.0 ** (-rule.max_spread_db / 10.0):
        return everywhere
    threshold = floor * 10.0 ** (rule.above_db / 10.0)
    above: npt.NDArray[np.bool_] = averages > threshold
    starts, ends = _runs(~above)
    for start, end in zip(starts.tolist(), ends.tolist(), strict=True):
        if end - start < rule.min_pause_frames:
            above[start:end] = True
    if rule.edge_window:
        _take_back_edges(above, _averages(power, measured, _odd_frames(rule.edge_window)) > threshold)
    return above


def _averages(
    power: npt.NDArray[np.float64], measured: npt.NDArray[np.bool_], width: int
) -> npt.NDArray[np.float64]:
    """Each frame's power averaged over the measured frames of the width frames centred on it."""
    counts = _centred_sums(measured.astype(np.float64), width)
    averages: npt.NDArray[np.float64] = _centred_sums(power, width) / np.maximum(counts, 1.0)
    return averages


def _take_back_edges(above: npt.NDArray[np.bool_], sharp: npt.NDArray[np.bool_]) -> None:
    """Ends each stretch of above at its first and last frames that sharp holds too (in place)."""
    starts, ends = _runs(above)
    for start, end in zip(starts.tolist(), ends.tolist(), strict=True):
        inside = np.flatnonzero(sharp[start:end])
        if inside.size == 0:
            above[start:end] = False
        else:
            above[start : start + int(inside[0])] = False
            above[start + int(inside[-1]) + 1 : end] = False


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
            parts.append(
                detector_segment(start, end, segment.level, detection.sample_rate, detection.num_samples)
            )
    return tuple(parts)
