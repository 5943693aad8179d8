"""The cell-by-cell decision on audio that arrives in blocks, in bounded memory.

`FrameStream(rules, config)` takes 16 kHz mono int16 blocks of any size and
gives exactly the segments (and do_sad, and frame trace) that the preset's
`frame_decision.decide` and `segments_of` give on the whole signal. The
detector runs once, as a native stream that hands out each frame as it
becomes final (the very frames of the whole signal's trace); each step
decides the cells from a bounded history (`history_cells`) before the first
unsettled cell up to the newest frame, and settles those that lie a
look-ahead (`FrameRules.look_ahead`) before the newest input that every
stage may read. Every stage is causal with that look-ahead, so the settled
cells are the whole signal's.

    stream = FrameStream(FrameRules(), config)
    for block in blocks:
        for segment in stream.feed(block):
            ...  # final segments, in time order
    stream.finish()
    detection = stream.detection()  # as the preset's detect gives it

Latency: a segment ending at sample E is given by the time E + `latency`
samples have arrived (the look-ahead, the detector's frame lag and one
step). Memory: the history, the look-ahead and a step of samples and
frames, and the speech flags and frames of the segment still open; the
whole frame trace only with keep_frames.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from korvanel_tools import _native
from korvanel_tools.audio import Int16Array
from korvanel_tools.refine.frame_decision import (
    CELL,
    LOGIT_CELLS,
    MODEL_CONTEXT,
    MUSIC_SECONDS,
    PITCH_OFFSET,
    SMOOTH_CELLS,
    VIBRATO_HALF_PERIODS,
    VIBRATO_WINDOW,
    FrameRules,
    cells_in,
    decide,
    speech_segments,
)
from korvanel_tools.refine.speech_model import FloatArray, relative_band_powers
from korvanel_tools.results import DETECTOR_RATE, FRAME_LENGTH, Detection, FrameTrace, Segment, reduce
from korvanel_tools.settings import SadConfig

FRAME_FIELDS = ("start", "energy", "voiced", "score", "f0")

DEFAULT_STEP_SECONDS = 0.5
"""Seconds of cells settled at a time unless told: each step decides the
history and the look-ahead again, so shorter steps cost more work, longer
ones more latency."""


KEPT_SLACK = 1 << 16
"""Values a kept buffer may hold beyond four times what was kept since the last drop before it is let go."""


def history_cells(rules: FrameRules) -> int:
    """Cells before a cell that its decision may read: the reach back to
    the previous seed and through closed gaps, the longest memory (noise
    floor, music share, speech reference), the windows around each pitch
    cell (twice: a seed's support counts cells whose own windows reach
    further), the network's features and averaged log-odds, and the pitch
    frame's start before its centre."""
    reach = max(
        cells_in(rules.coda_seconds), cells_in(rules.bridge_seconds), cells_in(rules.noisy_coda_seconds)
    )
    reach += cells_in(rules.close_seconds)
    floor = cells_in(rules.floor_seconds) + cells_in(rules.floor_smooth_seconds) // 2 + 1
    memory = max(cells_in(rules.reference_seconds), cells_in(MUSIC_SECONDS), floor)
    windows = max(rules.seed_cells, rules.note_cells, rules.note_break_cells) + max(
        rules.steady_cells, rules.flat_cells + SMOOTH_CELLS, VIBRATO_WINDOW + VIBRATO_HALF_PERIODS[1]
    )
    learned = MODEL_CONTEXT + LOGIT_CELLS + cells_in(rules.model_coda_seconds)
    return reach + memory + 2 * windows + learned + PITCH_OFFSET + 2


def step_cells(step_seconds: float) -> int:
    """A step in seconds as whole cells (at least one); ValueError unless positive."""
    if isinstance(step_seconds, bool) or not (isinstance(step_seconds, int | float) and step_seconds > 0):
        raise ValueError(f"step_seconds must be a positive number, got {step_seconds!r}")
    return max(1, math.ceil(step_seconds * DETECTOR_RATE / CELL))


class FrameStream:
    """See the module's description. config: the detector settings whose
    trace the rules read (a preset's config); step_seconds: how much is
    settled at a time; keep_frames: keep the whole frame trace for
    detection().frames; live_frames: hold each frame, as it becomes final,
    for take_frames()."""

    def __init__(
        self,
        rules: FrameRules,
        config: SadConfig,
        *,
        step_seconds: float = DEFAULT_STEP_SECONDS,
        keep_frames: bool = True,
        live_frames: bool = False,
    ) -> None:
        self.rules = rules
        self.config = config
        self._step = step_cells(step_seconds)
        self._history = history_cells(rules)
        self._ahead = -(-rules.look_ahead // CELL) + 1
        # Frames are taken as they become final and kept here, not in the detector.
        self.detector = _native.StreamDetector(config.native(), False, True)
        self._keep_frames = keep_frames
        self._samples = _Kept(np.int16)  # from a multiple of CELL
        self._frames = _KeptFrames()
        self._all_frames: list[FrameTrace] = []
        self._live_frames = live_frames
        self._untaken: list[FrameTrace] = []
        self._next_frame = 0  # start of the first frame not yet handed out by the detector
        # Each whole cell's band powers read its own samples only: kept from step to step.
        self._bands = np.zeros((0, 0))
        self._bands_first = 0  # the cell of the first row
        self._speech = _Kept(np.bool_)  # one flag a settled cell, from the open segment's first cell
        self._settled = 0  # cells decided for good
        self._total = 0
        self._segments: list[Segment] = []
        self._finished = False

    @property
    def num_samples(self) -> int:
        return self._total

    @property
    def kept_samples(self) -> int:
        """Samples held for the next step: at most the history, the
        look-ahead, the frame lag, one step and the block last fed."""
        return self._samples.size

    @property
    def latency(self) -> int:
        """Samples after a segment's end by which it is given: the look-ahead
        rounded to cells, the detector's frame lag and one step."""
        lag = self.detector.decision_lag - FRAME_LENGTH + CELL
        return (self._ahead + self._step + 1) * CELL + lag

    @property
    def finished(self) -> bool:
        return self._finished

    def feed(self, samples: npt.ArrayLike) -> list[Segment]:
        """Adds 16 kHz int16 samples; returns the segments that became final."""
        block = self.store(samples)
        self.detector.feed(block)
        return self.advance()

    def store(self, samples: npt.ArrayLike) -> Int16Array:
        """The first half of feed: keeps a copy of the block and returns the
        block, which must go to `detector` before advance() is called (so that
        a group of streams can feed their detectors in one native call)."""
        if self._finished:
            raise RuntimeError("the stream is finished")
        block = np.ascontiguousarray(np.asarray(samples, dtype=np.int16).reshape(-1))
        self._samples.append(block)
        self._total += block.size
        return block

    def advance(self) -> list[Segment]:
        """The second half of feed: takes the detector's new frames and
        settles the cells they allow; returns the segments that became final."""
        if self._total // CELL - self._ahead - self._settled < self._step:
            return []  # no step is due even if every frame were known (the common case)
        self._take_frames()
        known = min(self._total, self._next_frame + FRAME_LENGTH - CELL)  # every input of a settled cell
        upto = known // CELL - self._ahead
        if upto - self._settled < self._step:
            return []
        self._settle(upto, final=False)
        return self._final_segments()

    def finish(self) -> list[Segment]:
        """Ends the input; returns the segments that became final."""
        if self._finished:
            raise RuntimeError("the stream is finished")
        self.detector.finish()
        self._take_frames()
        self._settle(-(-self._total // CELL), final=True)
        self._finished = True
        return self._final_segments()

    def detection(self) -> Detection:
        """What detect gives with this stream's rules and config (after
        finish; frames only with keep_frames)."""
        if not self._finished:
            raise RuntimeError("finish the stream first")
        segments = tuple(self._segments)
        frames = _joined(self._all_frames) if self._keep_frames else None
        return Detection(DETECTOR_RATE, self._total, segments, reduce(segments), frames=frames)

    def take_frames(self) -> FrameTrace:
        """With live_frames: the frames that became final since the last call."""
        if not self._live_frames:
            raise RuntimeError("take_frames needs a stream made with live_frames=True")
        self._take_frames()
        frames, self._untaken = _joined(self._untaken), []
        return frames

    def _take_frames(self) -> None:
        start, energy, voiced, score, f0 = self.detector.take_frames()
        if start.size == 0:
            return
        frames = FrameTrace(start=start, energy=energy, voiced=voiced, score=score, f0=f0)
        self._frames.append(frames)
        if self._keep_frames:
            self._all_frames.append(frames)
        if self._live_frames:
            self._untaken.append(frames)
        self._next_frame = int(start[-1]) + CELL

    def _settle(self, upto: int, *, final: bool) -> None:
        """Decides cells [settled, upto) from the window that starts a history before them."""
        first = max(0, self._settled - self._history)
        offset = first * CELL
        window = self._samples.since(offset)
        frames = self._frames.since(offset)
        shifted = FrameTrace(frames.start - offset, frames.energy, frames.voiced, frames.score, frames.f0)
        bands = self._window_bands(first, window)
        cells = decide(window, shifted, self.rules, bands, needed_from=self._settled - first)
        self._speech.append(cells.speech[self._settled - first : upto - first])
        self._settled = upto
        self._samples.drop_before(max(0, upto - self._history) * CELL)

    def _window_bands(self, first: int, window: Int16Array) -> FloatArray:
        """relative_band_powers of the window that starts at cell `first`: the whole
        cells' rows kept from earlier steps, the new ones added, the last
        cell (short at the end of the input) measured afresh."""
        whole = window.size // CELL
        kept = self._bands[max(0, first - self._bands_first) :]
        known = first + kept.shape[0] if kept.size else first
        fresh = relative_band_powers(window[(known - first) * CELL : whole * CELL])
        self._bands = np.concatenate((kept, fresh)) if kept.size else fresh
        self._bands_first = first
        rest = relative_band_powers(window[whole * CELL :])
        return np.concatenate((self._bands[:whole], rest))

    def _final_segments(self) -> list[Segment]:
        """The segments after those already given that no later cell can
        lengthen or merge with another, found from the cells after the last
        given one; what they no longer need is dropped."""
        settled = self._settled * CELL
        total = self._total if self._finished else settled
        shell = Detection(DETECTOR_RATE, total, (), (0,), frames=self._frames.since(self._frames.first))
        tail = self._speech.first
        found = speech_segments(self._speech.since(tail), total, shell, self.rules, tail)
        pad = round(self.rules.pad_seconds * DETECTOR_RATE)
        final = [s for s in found if self._finished or s.detector_end + pad < settled - pad]
        if final:
            # The next segment starts after the last final one's last speech cell.
            self._speech.drop_before(-(-(final[-1].detector_end - pad) // CELL))
            self._segments.extend(final)
        # ... and at the first speech cell after that: silence before it need not be read again.
        flags = self._speech.since(self._speech.first)
        onset = int(np.argmax(flags)) if flags.any() else flags.size
        self._speech.drop_before(self._speech.first + onset)
        # Frames centred in the open segment give its level; the next window needs its history's.
        needed = min(self._speech.first * CELL - pad, max(0, self._settled - self._history) * CELL)
        self._frames.drop_before(needed - FRAME_LENGTH // 2)
        return final


class _Kept[T: np.generic]:
    """Values from position `first` on, copied into a buffer that grows by
    doubling; dropping the oldest moves the rest into a second buffer. The
    two are used again and again: a fresh array at every step costs a page
    fault for each page it touches, more than copying into it. A buffer far
    larger than what was kept since the last drop (after a long block) is
    let go."""

    def __init__(self, dtype: type[T]) -> None:
        self._buffer: npt.NDArray[T] = np.zeros(0, dtype=dtype)
        self._spare: npt.NDArray[T] = np.zeros(0, dtype=dtype)
        self.first = 0
        self.size = 0

    def append(self, values: npt.NDArray[T]) -> None:
        """Keeps a copy of values after the others."""
        end = self.size + values.size
        if end > self._buffer.size:
            grown = np.empty(max(end, 2 * self._buffer.size), dtype=self._buffer.dtype)
            grown[: self.size] = self._buffer[: self.size]
            self._buffer = grown
        self._buffer[self.size : end] = values
        self.size = end

    def since(self, position: int) -> npt.NDArray[T]:
        """The values from position (at least `first`) on: a view, valid until the next change."""
        return self._buffer[position - self.first : self.size]

    def drop_before(self, position: int) -> None:
        if position > self.first:
            held = self.size  # the most kept since the last drop: what the next one likely needs
            rest = self.since(position)
            if not rest.size <= self._spare.size <= 4 * held + KEPT_SLACK:
                self._spare = np.empty(held, dtype=self._buffer.dtype)
            self._spare[: rest.size] = rest
            self._buffer, self._spare = self._spare, self._buffer
            self.size = rest.size
            self.first = position


class _KeptFrames:
    """The detector's frames from a start on, by frame start."""

    def __init__(self) -> None:
        self._parts: list[FrameTrace] = []
        self.first = 0

    def append(self, frames: FrameTrace) -> None:
        self._parts.append(frames)

    def since(self, start: int) -> FrameTrace:
        """The frames that start at or after start (at least `first`)."""
        joined = _joined(self._parts)
        self._parts = [joined]
        low = int(np.searchsorted(joined.start, start))
        return _frames_from(joined, low)

    def drop_before(self, start: int) -> None:
        if start > self.first:
            self._parts = [_frames_from(self.since(start), 0, copy=True)]
            self.first = start


def _frames_from(frames: FrameTrace, low: int, *, copy: bool = False) -> FrameTrace:
    """The frames from index low on: views, or copies that let the rest go."""
    arrays: dict[str, Any] = {name: getattr(frames, name)[low:] for name in FRAME_FIELDS}
    return FrameTrace(**{name: a.copy() if copy else a for name, a in arrays.items()})


def _joined(parts: list[FrameTrace]) -> FrameTrace:
    if len(parts) == 1:
        return parts[0]
    if not parts:
        empty = np.zeros(0)
        return FrameTrace(np.zeros(0, np.int32), empty, np.zeros(0, np.bool_), empty, empty)
    joined: dict[str, Any] = {
        name: np.concatenate([getattr(p, name) for p in parts]) for name in FRAME_FIELDS
    }
    return FrameTrace(**joined)
