"""A small network that tells, cell by cell, what the rules of frame_decision miss.

The rules find speech from its pitch and its level over a noise floor; under
noise at 0 dB and lower, and over music, the broadband level cannot tell a
consonant or the end of a word from the noise. `band_levels` measures each
8 ms cell in five bands (125-375 Hz, 375-1000 Hz, 1-2.5 kHz, 2.5-5 kHz,
5-8 kHz), where speech stands further over a noise that spreads its power
across all of them; frame_decision.cell_features gathers those, the rules'
own stages and the detector's scores around each cell, and `logits` gives
a network's log-odds that the cell is speech.

The network (one hidden layer of rectifiers) was trained by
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
BAND_BLOCK = 4096
"""Cells transformed at once, which bounds the memory of that step."""
SILENCE_DBFS = -120.0
"""Level of a band without power."""
_WINDOW = np.hanning(CELL)
# What a full-scale sine puts into the bins of one side of the windowed spectrum (Parseval).
_FULL_SCALE = CELL * 32768.0 * 32768.0 * float(np.sum(_WINDOW * _WINDOW)) / 4.0


def band_levels(pcm: Int16Array) -> FloatArray:
    """Each cell's power in each band (dBFS of a full-scale sine's), one row
    a cell of CELL samples from sample 0, one column a band."""
    count = -(-pcm.size // CELL)
    bands = len(BAND_EDGES) - 1
    out = np.empty((count, bands))
    for first in range(0, count, BAND_BLOCK):
        chunk = pcm[first * CELL : (first + BAND_BLOCK) * CELL].astype(np.float64)
        chunk = np.concatenate((chunk, np.zeros(-chunk.size % CELL)))
        spectrum = np.fft.rfft(chunk.reshape(-1, CELL) * _WINDOW, axis=1)
        power = spectrum.real * spectrum.real + spectrum.imag * spectrum.imag
        out[first : first + power.shape[0]] = np.add.reduceat(power, BAND_EDGES[:-1], axis=1)[:, :bands]
    with np.errstate(divide="ignore"):
        levels = 10.0 * np.log10(out / _FULL_SCALE)
    return np.asarray(np.maximum(levels, SILENCE_DBFS), dtype=np.float64)


def logits(features: FloatArray) -> FloatArray:
    """The network's log-odds of speech for each row of features (one a
    cell, the columns frame_decision.cell_features gives)."""
    if features.shape[1] != len(speech_weights.MEAN):
        raise ValueError(f"expected {len(speech_weights.MEAN)} features a cell, got {features.shape[1]}")
    hidden = np.tile(np.asarray(speech_weights.HIDDEN_BIAS), (features.shape[0], 1))
    for k, (mean, scale) in enumerate(zip(speech_weights.MEAN, speech_weights.SCALE, strict=True)):
        standard = (features[:, k] - mean) / scale
        hidden += standard[:, None] * np.asarray(speech_weights.HIDDEN[k])
    np.maximum(hidden, 0.0, out=hidden)
    out = np.full(features.shape[0], speech_weights.OUTPUT_BIAS)
    for j, weight in enumerate(speech_weights.OUTPUT):
        out += hidden[:, j] * weight
    return out
