"""The cell-by-cell decision on audio that arrives in blocks, with bounded history.

`FrameStream(rules, config)` takes 16 kHz mono int16 blocks of any size and
gives exactly the segments that `frame_decision.decide` and `segments_of`
give on the whole signal, because every stage is causal with a bounded
look-ahead (`FrameRules.look_ahead`) and reaches back a bounded history
(`history_cells`): each step analyses the window from that history before
the first unsettled cell to the newest sample, and settles the cells that
lie a look-ahead before the newest sample. A step runs once `step_seconds`
of new cells can be settled, so the samples kept are the history, the
look-ahead and one step; a cell is final `look_ahead` samples plus up to a
step after it arrived.

    stream = FrameStream(FrameRules(), config)
    for block in blocks:
        for segment in stream.feed(block):
            ...  # final segments, in time order
    stream.finish()
    detection = stream.detection()  # as the preset's detect gives it

What grows with the input is one flag and one frame record per cell (about
40 bytes every 8 ms), the trace that the segments' levels are read from.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from korvanel_tools.detector import analyse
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
from korvanel_tools.results import DETECTOR_RATE, FRAME_LENGTH, Detection, FrameTrace, Segment, reduce
from korvanel_tools.settings import SadConfig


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


class FrameStream:
    """See the module's description. config: the detector settings whose
    trace the rules read (a preset's config); step_seconds: how much is
    settled at a time."""

    def __init__(self, rules: FrameRules, config: SadConfig, *, step_seconds: float = 4.0) -> None:
        if isinstance(step_seconds, bool) or not (isinstance(step_seconds, int | float) and step_seconds > 0):
            raise ValueError(f"step_seconds must be a positive number, got {step_seconds!r}")
        self.rules = rules
        self.config = config
        self._history = history_cells(rules)
        self._ahead = -(-rules.look_ahead // CELL) + 1
        self._step = max(1, math.ceil(step_seconds * DETECTOR_RATE / CELL))
        self._kept = np.zeros(0, dtype=np.int16)
        self._kept_from = 0  # sample of _kept[0], a multiple of CELL
        self._total = 0
        self._speech = _Growing(np.bool_)  # one flag a settled cell
        self._settled = 0  # cells decided for good
        self._starts, self._energies = _Growing(np.int32), _Growing(np.float64)
        self._voiced, self._scores, self._f0s = _Growing(np.bool_), _Growing(np.float64), _Growing(np.float64)
        self._next_frame = 0  # first frame start not yet recorded
        self._tail = 0  # first cell after the segments handed out
        self._finished = False
        self._result: Detection | None = None

    @property
    def num_samples(self) -> int:
        return self._total

    @property
    def kept_samples(self) -> int:
        """Samples held for the next step: at most the history, the
        look-ahead, one step and the block last fed."""
        return int(self._kept.size)

    def feed(self, samples: npt.ArrayLike) -> list[Segment]:
        """Adds 16 kHz int16 samples; returns the segments that became final."""
        if self._finished:
            raise RuntimeError("the stream is finished")
        block = np.asarray(samples, dtype=np.int16).reshape(-1)
        self._kept = np.concatenate((self._kept, block))
        self._total += block.size
        stepped = False
        while self._total // CELL - self._ahead - self._settled >= self._step:
            self._settle(self._total // CELL - self._ahead, final=False)
            stepped = True
        return self._final_segments() if stepped else []

    def finish(self) -> list[Segment]:
        """Ends the input; returns the segments that became final."""
        if not self._finished:
            self._settle(-(-self._total // CELL), final=True)
            self._finished = True
        return self._final_segments()

    def detection(self) -> Detection:
        """What detect gives with this stream's rules and config (after finish)."""
        if not self._finished:
            raise RuntimeError("finish the stream first")
        if self._result is None:
            self._result = self._detection()
        return self._result

    def _settle(self, upto: int, *, final: bool) -> None:
        """Decides cells [settled, upto) from the window that starts a history before them."""
        first = max(0, self._settled - self._history)
        start = first * CELL
        window = self._kept[start - self._kept_from :]
        frames = analyse(window, DETECTOR_RATE, int(window.size), config=self.config).frames
        assert frames is not None
        cells = decide(window, frames, self.rules)
        self._speech.extend(cells.speech[self._settled - first : upto - first])
        self._record_frames(frames, start, upto * CELL - FRAME_LENGTH // 2 if not final else None)
        self._settled = upto
        keep = max(0, self._settled - self._history) * CELL
        self._kept = self._kept[keep - self._kept_from :]
        self._kept_from = keep

    def _record_frames(self, frames: FrameTrace, offset: int, below: int | None) -> None:
        """Keeps the window's frames not yet recorded, up to the settled cells'
        (all of them at the end): the whole signal's frames, in order."""
        starts = frames.start.astype(np.int64) + offset
        wanted = starts >= self._next_frame
        if below is not None:
            wanted &= starts < below
        if not wanted.any():
            return
        self._starts.extend(starts[wanted].astype(np.int32))
        self._energies.extend(frames.energy[wanted])
        self._voiced.extend(frames.voiced[wanted])
        self._scores.extend(frames.score[wanted])
        self._f0s.extend(frames.f0[wanted])
        self._next_frame = int(starts[wanted][-1]) + CELL

    def _trace(self) -> FrameTrace:
        """The frames recorded so far (views, no copy)."""
        return FrameTrace(
            start=self._starts.values,
            energy=self._energies.values,
            voiced=self._voiced.values,
            score=self._scores.values,
            f0=self._f0s.values,
        )

    def _detection(self) -> Detection:
        shell = Detection(DETECTOR_RATE, self._total, (), (0,), frames=self._trace())
        segments = speech_segments(self._speech.values, self._total, shell, self.rules)
        trace = FrameTrace(
            *(
                np.array(a)
                for a in (
                    self._starts.values,
                    self._energies.values,
                    self._voiced.values,
                    self._scores.values,
                    self._f0s.values,
                )
            )
        )
        return Detection(DETECTOR_RATE, self._total, segments, reduce(segments), frames=trace)

    def _final_segments(self) -> list[Segment]:
        """Segments after those already given that no later cell can lengthen
        or merge with another: found from the cells after the last given one."""
        settled = self._settled * CELL
        total = self._total if self._finished else settled
        shell = Detection(DETECTOR_RATE, total, (), (0,), frames=self._trace())
        tail = self._speech.values[self._tail :]
        found = speech_segments(tail, total, shell, self.rules, self._tail)
        pad = round(self.rules.pad_seconds * DETECTOR_RATE)
        final = [s for s in found if self._finished or s.detector_end + pad < settled - pad]
        if final:
            # The next segment starts after the last final one's last speech cell.
            self._tail = -(-(final[-1].detector_end - pad) // CELL)
        return final


class _Growing:
    """A numpy array that grows by appending, its storage doubling."""

    def __init__(self, dtype: npt.DTypeLike) -> None:
        self._data = np.zeros(1024, dtype=dtype)
        self._size = 0

    def extend(self, values: npt.NDArray[Any]) -> None:
        needed = self._size + values.size
        if needed > self._data.size:
            grown = np.zeros(max(needed, 2 * self._data.size), dtype=self._data.dtype)
            grown[: self._size] = self._data[: self._size]
            self._data = grown
        self._data[self._size : needed] = values
        self._size = needed

    @property
    def values(self) -> npt.NDArray[Any]:
        return self._data[: self._size]
