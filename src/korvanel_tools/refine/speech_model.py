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
BAND_BLOCK = 1024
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
    bands = len(BAND_EDGES) - 1
    out = np.empty((count, bands))
    for first in range(0, count, BAND_BLOCK):
        chunk = pcm[first * CELL : (first + BAND_BLOCK) * CELL]
        if chunk.size % CELL:
            chunk = np.concatenate((chunk, np.zeros(-chunk.size % CELL, dtype=chunk.dtype)))
        spectrum = np.fft.rfft(chunk.reshape(-1, CELL) * _WINDOW, axis=1)
        power = spectrum.real * spectrum.real
        power += spectrum.imag * spectrum.imag
        out[first : first + power.shape[0]] = np.add.reduceat(power, BAND_EDGES[:-1], axis=1)[:, :bands]
    with np.errstate(divide="ignore"):
        levels = 10.0 * np.log10(out / _FULL_SCALE)
    return np.asarray(np.maximum(levels, SILENCE_DBFS), dtype=np.float64)


def logits(features: FloatArray) -> FloatArray:
    """The network's log-odds of speech for each row of features (one a
    cell, the columns frame_decision.cell_features gives), LOGIT_BLOCK
    rows at a time."""
    if features.shape[1] != _MEAN.size:
        raise ValueError(f"expected {_MEAN.size} features a cell, got {features.shape[1]}")
    out = np.empty(features.shape[0])
    for first in range(0, features.shape[0], LOGIT_BLOCK):
        out[first : first + LOGIT_BLOCK] = _block_logits(features[first : first + LOGIT_BLOCK])
    return out


def _block_logits(features: FloatArray) -> FloatArray:
    standard = np.ascontiguousarray(((features - _MEAN) / _SCALE).T)  # one row a feature
    hidden = np.repeat(_HIDDEN_BIAS[:, None], features.shape[0], axis=1)  # one row a unit
    product = np.empty_like(hidden)
    for k in range(standard.shape[0]):
        np.multiply(_HIDDEN[k][:, None], standard[k], out=product)
        hidden += product
    np.maximum(hidden, 0.0, out=hidden)
    out = np.full(features.shape[0], speech_weights.OUTPUT_BIAS)
    term = np.empty(features.shape[0])
    for unit, weight in zip(hidden, speech_weights.OUTPUT, strict=True):
        np.multiply(unit, weight, out=term)
        out += term
    return out
