"""Rejecting tones and music: segments whose level or pitch holds still.

Two things in the detector's frame trace tell a steady or slowly moving tone
or a played note from speech:

- the level: speech is a string of syllables, so its frame energies spread
  over several dB even under noise, while a tone, a dial or ring tone, a
  vibrato or a glide keeps its energy to within a fraction of a dB;
- the pitch: the detector's fundamental comes from the bins of the harmonic
  peaks it accepted, so a frame's f0 is exactly the previous frame's whenever
  those peaks stay on the same bins. A held note or chord keeps its peaks in
  place for many frames (8 ms apart, each 128 ms long); speech, whose
  fundamental and formants keep moving, does so far less often.

Measured over the labelled set of benchmarks/accuracy.py with the exact
detector: the interquartile range of a segment's frame energies is 0.69 dB
or more in every speech segment (clean to -5 dB SNR, 40 dB quieter) and below
0.5 dB in every tone; the share of consecutive voiced frames with identical
f0 is at most 0.58 in 99 % of the speech segments (0.38 clean, 0.73 at the
worst at -5 dB) and 0.82-0.84 in the melodies and chords. The energy spread
alone, the pitch spread and the energy modulation overlap between noisy
speech and music.

`reject_steady(detection, ToneRejection())` keeps the segments that pass
both tests. It reads the detection's frame trace and never changes the
detection itself.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from korvanel_tools.results import Detection, FrameTrace, Segment


@dataclass(frozen=True)
class ToneRejection:
    """When a segment counts as a tone or music.

    min_level_spread_db: a segment whose frame energies have an
    interquartile range below this many dB holds its level like a tone.
    max_held_share, min_pairs: a segment with at least min_pairs pairs of
    consecutive voiced frames, more than max_held_share (0..1) of them with
    the same f0, holds its pitch like a note.
    """

    min_level_spread_db: float = 0.5
    max_held_share: float = 0.6
    min_pairs: int = 10

    def __post_init__(self) -> None:
        spread = self.min_level_spread_db
        if isinstance(spread, bool) or not isinstance(spread, int | float) or not (0.0 <= spread < math.inf):
            raise ValueError(f"min_level_spread_db must be a finite number of dB, at least 0, got {spread!r}")
        share = self.max_held_share
        if isinstance(share, bool) or not isinstance(share, int | float) or not (0.0 <= share < 1.0):
            raise ValueError(f"max_held_share must be a number in [0, 1), got {share!r}")
        if isinstance(self.min_pairs, bool) or not isinstance(self.min_pairs, int) or self.min_pairs < 1:
            raise ValueError(f"min_pairs must be an integer of at least 1, got {self.min_pairs!r}")

    def to_dict(self) -> dict[str, float | int]:
        return dataclasses.asdict(self)


def level_spread_db(frames: FrameTrace, start: int, end: int) -> float:
    """The interquartile range of the frame energies in dB (nearest ranks),
    over the frames that start in [start, end) (16 kHz samples); nan
    without any frame of nonzero energy."""
    first, last = np.searchsorted(frames.start, (start, end))
    return _level_spread_db(frames.energy[first:last])


def held_pitch(frames: FrameTrace, start: int, end: int) -> tuple[float, int]:
    """The share of pairs of consecutive voiced frames with identical f0
    among the frames that start in [start, end), and the number of such
    pairs; (nan, 0) without any pair."""
    first, last = np.searchsorted(frames.start, (start, end))
    return _held_pitch(frames.f0[first:last], frames.voiced[first:last])


def reject_steady(detection: Detection, rule: ToneRejection) -> tuple[Segment, ...]:
    """The detection's segments without those that hold still like a tone or
    a note. Needs the frame trace (ValueError without it)."""
    frames = detection.frames
    if frames is None:
        raise ValueError("tone rejection needs the detection's frame trace (keep_frames=True)")
    segments = detection.segments
    firsts = np.searchsorted(frames.start, [s.detector_start for s in segments])
    lasts = np.searchsorted(frames.start, [s.detector_end for s in segments])
    return tuple(
        segment
        for segment, first, last in zip(segments, firsts.tolist(), lasts.tolist(), strict=True)
        if not _is_steady(frames, slice(first, last), rule)
    )


def _is_steady(frames: FrameTrace, inside: slice, rule: ToneRejection) -> bool:
    if _level_spread_db(frames.energy[inside]) < rule.min_level_spread_db:
        return True
    share, pairs = _held_pitch(frames.f0[inside], frames.voiced[inside])
    return pairs >= rule.min_pairs and share > rule.max_held_share


def _level_spread_db(energies: npt.NDArray[np.float64]) -> float:
    energies = energies[energies > 0.0]
    if energies.size == 0:
        return math.nan
    lower, upper = (energies.size - 1) // 4, 3 * (energies.size - 1) // 4
    ranked = np.partition(energies, (lower, upper))
    return 20.0 * math.log10(float(ranked[upper]) / float(ranked[lower]))


def _held_pitch(f0: npt.NDArray[np.float64], voiced: npt.NDArray[np.bool_]) -> tuple[float, int]:
    pairs = voiced[1:] & voiced[:-1]
    count = int(np.count_nonzero(pairs))
    if count == 0:
        return math.nan, 0
    held = int(np.count_nonzero(pairs & (f0[1:] == f0[:-1])))
    return held / count, count
