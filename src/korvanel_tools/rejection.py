"""Rejecting steady tones and music: segments whose pitch holds still.

The detector's fundamental comes from the bins of the harmonic peaks it
accepted, so a frame's f0 is exactly the previous frame's whenever those
peaks stay on the same bins. A held note, a steady or slowly gliding tone, a
dial tone or a chord keeps its peaks in place for many frames (8 ms apart,
each 128 ms long); speech never does for long, because its fundamental and
its formants keep moving. Over the labelled set of benchmarks/accuracy.py the
share of consecutive voiced frames with identical f0 is 0.00-0.50 in speech
segments (clean to -5 dB SNR, and 40 dB quieter) and 0.49-0.84 in the
segments that tones, melodies and chords produce; the energy trace and the
pitch spread, by contrast, overlap between noisy speech and music.

`reject_steady(detection, ToneRejection())` keeps the segments whose held
share is at most `max_held_share`; segments with fewer than `min_pairs` pairs
of consecutive voiced frames are always kept (too little evidence). It reads
the detection's frame trace and never changes the detection itself.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass

import numpy as np

from korvanel_tools.detection import Detection, FrameTrace, Segment


@dataclass(frozen=True)
class ToneRejection:
    """When a segment counts as a tone: more than max_held_share (0..1) of
    its pairs of consecutive voiced frames have the same f0, and it has at
    least min_pairs such pairs."""

    max_held_share: float = 0.45
    min_pairs: int = 10

    def __post_init__(self) -> None:
        share = self.max_held_share
        if isinstance(share, bool) or not isinstance(share, int | float) or not (0.0 <= share < 1.0):
            raise ValueError(f"max_held_share must be a number in [0, 1), got {share!r}")
        if isinstance(self.min_pairs, bool) or not isinstance(self.min_pairs, int) or self.min_pairs < 1:
            raise ValueError(f"min_pairs must be an integer of at least 1, got {self.min_pairs!r}")

    def to_dict(self) -> dict[str, float | int]:
        return dataclasses.asdict(self)


def held_pitch(frames: FrameTrace, start: int, end: int) -> tuple[float, int]:
    """The share of pairs of consecutive voiced frames with identical f0
    among the frames that start in [start, end) (16 kHz samples), and the
    number of such pairs; (nan, 0) without any pair."""
    inside = slice(*np.searchsorted(frames.start, (start, end)))
    voiced = frames.voiced[inside]
    f0 = frames.f0[inside]
    pairs = voiced[1:] & voiced[:-1]
    count = int(np.count_nonzero(pairs))
    if count == 0:
        return math.nan, 0
    held = int(np.count_nonzero(pairs & (f0[1:] == f0[:-1])))
    return held / count, count


def is_steady(frames: FrameTrace, segment: Segment, rule: ToneRejection) -> bool:
    share, pairs = held_pitch(frames, segment.detector_start, segment.detector_end)
    return pairs >= rule.min_pairs and share > rule.max_held_share


def reject_steady(detection: Detection, rule: ToneRejection) -> tuple[Segment, ...]:
    """The detection's segments without those that hold their pitch like a tone."""
    return tuple(s for s in detection.segments if not is_steady(detection.frames, s, rule))
