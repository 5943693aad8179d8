"""A small network that tells, cell by cell, what the rules of frame_decision miss.

The rules find speech from its pitch and its level over a noise floor; under
noise at 0 dB and lower, and over music, the broadband level cannot tell a
consonant or the end of a word from the noise. `band_levels` measures each
8 ms cell in five bands (125-375 Hz, 375-1000 Hz, 1-2.5 kHz, 2.5-5 kHz,
5-8 kHz), where speech stands further over a noise that spreads its power
across all of them; frame_decision.cell_features gathers those, the rules'
own stages and the detector's scores around each cell, and `logits` gives
a network's log-odds that the cell is speech.

The network (one hidden layer of 24 rectifiers) was trained by
benchmarks/train_natural.py on the tuning split of benchmarks/natural_speech.py
only; its weights are the generated module speech_weights. Every product and
sum is taken element by element in a fixed order, so that a cell's logit is
the same whichever window of cells it was computed in (frame_stream relies
on it).
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from korvanel_tools.audio import Int16Array
from korvanel_tools.refine import speech_weights
from korvanel_tools.results import HOP

FloatArray = npt.NDArray[np.float64]

CELL = HOP
"""Samples per cell: one detector hop, as frame_decision's cells."""
BAND_EDGES = (1, 3, 8, 20, 40, 65)
"""Bins of a cell's 128-point spectrum (125 Hz apart) at which the bands start; the last one ends."""
BAND_BLOCK = 256
"""Cells transformed at once: bounds the memory of that step and keeps it in the cache."""
LOGIT_BLOCK = 2048
"""Cells whose log-odds are computed at once, so that the hidden units' values stay in the cache."""
SILENCE_DBFS = -120.0
"""Level of a band without power."""
_WINDOW = np.hanning(CELL)
_MEAN = np.asarray(speech_weights.MEAN, dtype=np.float64)
_SCALE = np.asarray(speech_weights.SCALE, dtype=np.float64)
_HIDDEN = np.asarray(speech_weights.HIDDEN, dtype=np.float64)
_HIDDEN_BIAS = np.asarray(speech_weights.HIDDEN_BIAS, dtype=np.float64)
# What a full-scale sine puts into the bins of one side of the windowed spectrum (Parseval).
_FULL_SCALE = CELL * 32768.0 * 32768.0 * float(np.sum(_WINDOW * _WINDOW)) / 4.0


def band_levels(pcm: Int16Array) -> FloatArray:
    """Each cell's power in each band (dBFS of a full-scale sine's), one row
    a cell of CELL samples from sample 0, one column a band."""
    count = -(-pcm.size // CELL)
    out = np.empty((count, len(BAND_EDGES) - 1))
    buffers = _BandBuffers(min(count, BAND_BLOCK))
    for first in range(0, count, BAND_BLOCK):
        chunk = pcm[first * CELL : (first + BAND_BLOCK) * CELL]
        if chunk.size % CELL:
            chunk = np.concatenate((chunk, np.zeros(-chunk.size % CELL, dtype=chunk.dtype)))
        buffers.bands(chunk.reshape(-1, CELL), out[first : first + chunk.size // CELL])
    with np.errstate(divide="ignore"):
        levels = 10.0 * np.log10(out / _FULL_SCALE)
    return np.asarray(np.maximum(levels, SILENCE_DBFS), dtype=np.float64)


class _BandBuffers:
    """The working arrays of band_levels, allocated once for all its blocks:
    fresh ones would cost a page fault for every page they touch."""

    def __init__(self, cells: int) -> None:
        self.windowed = np.empty((cells, CELL))
        self.spectrum = np.empty((cells, CELL // 2 + 1), dtype=np.complex128)
        self.squares = np.empty((cells, CELL + 2))
        self.power = np.empty((cells, CELL // 2 + 1))

    def bands(self, cells: npt.NDArray[np.int16], out: FloatArray) -> None:
        """The band powers of `cells` (one row a cell) into out."""
        rows = cells.shape[0]
        windowed, spectrum = self.windowed[:rows], self.spectrum[:rows]
        np.multiply(cells, _WINDOW, out=windowed)
        np.fft.rfft(windowed, axis=1, out=spectrum)
        parts = spectrum.view(np.float64)  # real and imaginary parts in turn
        squares = np.multiply(parts, parts, out=self.squares[:rows])
        power = np.add(squares[:, 0::2], squares[:, 1::2], out=self.power[:rows])
        out[:] = np.add.reduceat(power, BAND_EDGES[:-1], axis=1)[:, : out.shape[1]]


def logits(features: FloatArray) -> FloatArray:
    """The network's log-odds of speech for each row of features (one a
    cell, the columns frame_decision.cell_features gives)."""
    return feature_logits(np.ascontiguousarray(features.T))


def feature_logits(rows: FloatArray) -> FloatArray:
    """logits of features laid out one row a feature (one column a cell),
    LOGIT_BLOCK cells at a time."""
    if rows.shape[0] != _MEAN.size:
        raise ValueError(f"expected {_MEAN.size} features a cell, got {rows.shape[0]}")
    standard = np.subtract(rows, _MEAN[:, None])
    np.divide(standard, _SCALE[:, None], out=standard)
    out = np.empty(rows.shape[1])
    for first in range(0, rows.shape[1], LOGIT_BLOCK):
        out[first : first + LOGIT_BLOCK] = _block_logits(standard[:, first : first + LOGIT_BLOCK])
    return out


def _block_logits(standard: FloatArray) -> FloatArray:
    """The log-odds of standardised features (one row a feature, one column a cell)."""
    cells = standard.shape[1]
    hidden = np.repeat(_HIDDEN_BIAS[:, None], cells, axis=1)  # one row a unit
    product = np.empty_like(hidden)
    for k in range(standard.shape[0]):
        np.multiply(_HIDDEN[k][:, None], standard[k], out=product)
        hidden += product
    np.maximum(hidden, 0.0, out=hidden)
    out = np.full(cells, speech_weights.OUTPUT_BIAS)
    term = np.empty(cells)
    for unit, weight in zip(hidden, speech_weights.OUTPUT, strict=True):
        np.multiply(unit, weight, out=term)
        out += term
    return out
