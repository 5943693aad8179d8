"""Shaping speech segments after detection: merging, minimum and maximum length, padding.

`shape(detection, Shaping(...))` turns the detector's segments into the ones a
caller wants, in four steps, each off by default (all lengths in seconds):

1. merge: neighbours whose pause is shorter than `merge_gap` become one
   segment (its level is the length-weighted mean of the parts' levels);
2. minimum: segments shorter than `min_speech` are dropped;
3. maximum: a segment longer than `max_segment` is cut at its quietest frame
   (lowest spectral energy in the detection's frame trace) into pieces of
   between half and all of the room they may fill, so that none ends up as a
   sliver; a piece keeps its segment's level;
4. padding: `pad_start` before and `pad_end` after each segment, never before
   the signal's start or past its end, and never into a neighbour: where two
   pads would overlap, the pause is shared between them in proportion.

The order is chosen so that each step judges what it is meant to: a word cut
by a short pause is merged before the minimum length could drop its halves;
the minimum judges detected speech, not pieces of a cut or padding; and cuts
are made before padding (with the padding's length kept free), so that a cut
never falls in the quiet padding and a padded piece is still no longer than
`max_segment`.

Every step works on the detector's 16 kHz axis, on which the frame trace lies;
each shaped segment's input-axis bounds, seconds and detector bounds are then
derived from its 16 kHz bounds exactly as the detector's own segments are (see
`korvanel_tools.detection.Segment`). Shaped segments are half-open, non-empty,
ordered and disjoint (padding may make neighbours touch). With the default
`Shaping()` they are the detector's segments. The detection itself, and with
it `do_sad`'s reduction, is never changed.

The cut needs the frame trace (`Shaping.needs_frames`): shaping with
max_segment a detection made without keep_frames raises ValueError. A trace
without a frame in the allowed stretch (a trace of a very short signal) cuts
in the middle of it.
"""

from __future__ import annotations

import dataclasses
import itertools
import math
from collections.abc import Iterable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from korvanel_tools.audio import MAX_DETECTOR_SAMPLES
from korvanel_tools.results import (
    DETECTOR_RATE,
    FRAME_LENGTH,
    Detection,
    FrameTrace,
    Segment,
    detector_segment,
)

# Smallest room left for a piece between its pads, in 16 kHz samples: a cut
# needs a position strictly inside the segment on both sides.
_MIN_ROOM = 2
_LENGTH_FIELDS = ("pad_start", "pad_end", "merge_gap", "min_speech")


@dataclass(frozen=True)
class Shaping:
    """How to shape detected segments; every length in seconds, all off by default.

    pad_start, pad_end: added before and after each segment. merge_gap:
    segments separated by a pause shorter than this are merged. min_speech:
    segments shorter than this are dropped (judged before cuts and padding, so
    a piece of a cut may be shorter). max_segment: segments longer than
    this are cut at their quietest frames (None: no limit); it must exceed
    pad_start + pad_end, since every piece is padded afterwards. Invalid values
    raise ValueError naming the field.
    """

    pad_start: float = 0.0
    pad_end: float = 0.0
    merge_gap: float = 0.0
    min_speech: float = 0.0
    max_segment: float | None = None

    def __post_init__(self) -> None:
        for name in _LENGTH_FIELDS:
            object.__setattr__(self, name, _seconds(name, getattr(self, name), allow_zero=True))
        if self.max_segment is not None:
            object.__setattr__(
                self, "max_segment", _seconds("max_segment", self.max_segment, allow_zero=False)
            )
            room = _samples(self.max_segment) - _samples(self.pad_start) - _samples(self.pad_end)
            if room < _MIN_ROOM:
                raise ValueError(
                    f"max_segment must be longer than pad_start + pad_end (by at least {_MIN_ROOM} samples "
                    f"at {DETECTOR_RATE} Hz), got max_segment={self.max_segment!r} with "
                    f"pad_start + pad_end = {self.pad_start + self.pad_end!r}"
                )

    @property
    def needs_frames(self) -> bool:
        """Whether shape reads the detection's frame trace (to cut at the quietest frames)."""
        return self.max_segment is not None

    def to_dict(self) -> dict[str, float | None]:
        return dataclasses.asdict(self)


# The longest signal the detector takes: a longer length means nothing more.
MAX_SECONDS = MAX_DETECTOR_SAMPLES / DETECTOR_RATE


def _seconds(name: str, value: object, *, allow_zero: bool) -> float:
    bound = "at least 0" if allow_zero else "greater than 0"
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise ValueError(f"{name} must be a number of seconds, {bound}, got {value!r}")
    seconds = float(value)
    if not math.isfinite(seconds) or seconds < 0.0 or (seconds == 0.0 and not allow_zero):
        raise ValueError(f"{name} must be a finite number of seconds, {bound}, got {value!r}")
    if seconds > MAX_SECONDS:
        raise ValueError(
            f"{name} must be at most {MAX_SECONDS:.1f} seconds (the longest signal the detector takes), "
            f"got {value!r}"
        )
    return seconds


def _samples(seconds: float) -> int:
    """A length in seconds as a count of 16 kHz samples (nearest)."""
    return round(seconds * DETECTOR_RATE)


# A segment while it is shaped: 16 kHz start and end, level.
_Span = tuple[int, int, float]


def shape(detection: Detection, shaping: Shaping) -> tuple[Segment, ...]:
    """The detection's segments shaped as described in the module's docstring."""
    spans: list[_Span] = [(s.detector_start, s.detector_end, s.level) for s in detection.segments]
    spans = _merge(spans, _samples(shaping.merge_gap))
    spans = [span for span in spans if span[1] - span[0] >= _samples(shaping.min_speech)]
    if shaping.max_segment is not None:
        if detection.frames is None:
            raise ValueError("max_segment needs the frame trace: detect with keep_frames=True")
        room = _samples(shaping.max_segment) - _samples(shaping.pad_start) - _samples(shaping.pad_end)
        centres, energies = _measured_frames(detection.frames, _signal_end(detection))
        spans = [piece for span in spans for piece in _cut(span, room, centres, energies)]
    spans = _pad(spans, _samples(shaping.pad_start), _samples(shaping.pad_end), _signal_end(detection))
    rate, count = detection.sample_rate, detection.num_samples
    return tuple(detector_segment(start, end, level, rate, count) for start, end, level in spans)


def shaped(detection: Detection, shaping: Shaping) -> Detection:
    """The detection with its segments shaped; its do_sad and frames unchanged."""
    return dataclasses.replace(detection, segments=shape(detection, shaping))


def _merge(spans: Iterable[_Span], gap: int) -> list[_Span]:
    merged: list[_Span] = []
    for start, end, level in spans:
        if merged and start - merged[-1][1] < gap:
            first, last, previous = merged[-1]
            weight, added = last - first, end - start
            total = weight + added
            mean = (previous * weight + level * added) / total if total > 0 else level
            merged[-1] = (first, end, mean)
        else:
            merged.append((start, end, level))
    return merged


def _measured_frames(
    frames: FrameTrace, signal_end: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """Centres and energies of the frames that lie within the signal; the
    last frames reach past its end, are not measured and show energy 0."""
    inside = frames.start.astype(np.int64) + FRAME_LENGTH < signal_end
    return frames.start[inside].astype(np.int64) + FRAME_LENGTH // 2, frames.energy[inside]


def _cut(
    span: _Span, room: int, centres: npt.NDArray[np.int64], energies: npt.NDArray[np.float64]
) -> list[_Span]:
    """span in pieces of at most room samples, each at least room // 2 long,
    cut at the quietest of the frames given by their centres and energies."""
    start, end, level = span
    half = room // 2
    pieces: list[_Span] = []
    while end - start > room:
        low, high = start + half, start + room
        if end - start <= 2 * room:  # the last cut: both pieces must fit
            low, high = max(low, end - room), min(high, end - half)
        cut = _quietest(centres, energies, low, high, fallback=min(high, start + (end - start) // 2))
        pieces.append((start, cut, level))
        start = cut
    pieces.append((start, end, level))
    return pieces


def _quietest(
    centres: npt.NDArray[np.int64],
    energies: npt.NDArray[np.float64],
    low: int,
    high: int,
    fallback: int,
) -> int:
    """The centre of the lowest-energy frame centred in [low, high] (the first
    of equals), or fallback when no frame is centred there."""
    first = int(np.searchsorted(centres, low, side="left"))
    last = int(np.searchsorted(centres, high, side="right"))
    if first == last:
        return fallback
    return int(centres[first + int(np.argmin(energies[first:last]))])


def _pad(spans: list[_Span], before: int, after: int, signal_end: int) -> list[_Span]:
    bounds = [[start, end] for start, end, _ in spans]
    if bounds:
        bounds[0][0] = min(bounds[0][0], max(bounds[0][0] - before, 0))
        bounds[-1][1] = max(bounds[-1][1], min(bounds[-1][1] + after, signal_end))
    for earlier, later in itertools.pairwise(bounds):
        pause = later[0] - earlier[1]
        if before + after <= pause:
            earlier[1] += after
            later[0] -= before
        else:  # the pads would meet: they share the pause in proportion
            earlier[1] = later[0] = earlier[1] + pause * after // (before + after)
    return [(start, end, level) for (start, end), (_, _, level) in zip(bounds, spans, strict=True)]


def _signal_end(detection: Detection) -> int:
    """The signal's end on the 16 kHz axis (no later than the input's last sample)."""
    return detection.num_samples * DETECTOR_RATE // detection.sample_rate


# The command's options, shared by every command that reports or writes segments.
