"""A small network that tells, cell by cell, what the rules of frame_decision miss.

The rules find speech from its pitch and its level over a noise floor; under
noise at 0 dB and lower, and over music, the broadband level cannot tell a
consonant or the end of a word from the noise. `band_levels` measures each
8 ms cell in five bands (125-375 Hz, 375-1000 Hz, 1-2.5 kHz, 2.5-5 kHz,
5-8 kHz), where speech stands further over a noise that spreads its power
across all of them (`relative_band_powers`: the same powers as shares of a
full-scale sine's, which the network's inputs are taken from);
frame_decision.cell_features gathers those, the rules' own stages and the
detector's scores around each cell, and `logits` gives a network's
log-odds that the cell is speech.

The network (one hidden layer of 24 rectifiers) was trained by
benchmarks/train_natural.py on the tuning split of benchmarks/natural_speech.py
only; its weights are the generated module speech_weights. Every product and
sum is taken element by element in a fixed order, so that a cell's logit is
the same whichever window of cells it was computed in (frame_stream relies
on it).
"""

from __future__ import annotations

import itertools

import numpy as np
import numpy.typing as npt

from korvanel_tools import _native
from korvanel_tools.audio import Int16Array
from korvanel_tools.refine import speech_weights
from korvanel_tools.results import HOP

FloatArray = npt.NDArray[np.float64]

CELL = HOP
"""Samples per cell: one detector hop, as frame_decision's cells."""
BAND_EDGES = (1, 3, 8, 20, 40, 65)
"""Bins of a cell's 128-point spectrum (125 Hz apart) at which the bands start; the last one ends."""
BAND_BLOCK = 256
"""Cells transformed at once by band_powers: bounds the memory of that step."""
LOGIT_BLOCK = 2048
"""Cells whose log-odds are computed at once, so that the hidden units' values stay in the cache."""
SILENCE_DBFS = -120.0
"""Level of a band without power."""
SILENCE_POWER = 1e-12
"""That level's share of a full-scale sine's power."""
_WINDOW = np.hanning(CELL)
# The DFT's twiddles e^(-2 pi i t / CELL), t < CELL / 2, as cosines and (negative) sines.
_COSINES = np.cos(2.0 * np.pi * np.arange(CELL // 2) / CELL)
_SINES = -np.sin(2.0 * np.pi * np.arange(CELL // 2) / CELL)
_BITS = CELL.bit_length() - 1
_BIT_REVERSED = np.array([int(f"{i:0{_BITS}b}"[::-1], 2) for i in range(CELL)])
_EDGES = np.asarray(BAND_EDGES, dtype=np.int64)
_MEAN = np.asarray(speech_weights.MEAN, dtype=np.float64)
_SCALE = np.asarray(speech_weights.SCALE, dtype=np.float64)
_HIDDEN = np.asarray(speech_weights.HIDDEN, dtype=np.float64)
_HIDDEN_BIAS = np.asarray(speech_weights.HIDDEN_BIAS, dtype=np.float64)
NETWORK = _native.CellNetwork(
    _MEAN,
    _SCALE,
    _HIDDEN,
    _HIDDEN_BIAS,
    np.asarray(speech_weights.OUTPUT, dtype=np.float64),
    float(speech_weights.OUTPUT_BIAS),
)
"""The network in native code (decision/cell_network.h): the log-odds of
cells from their inputs, the bits of feature_logits on frame_decision's rows."""
# What a full-scale sine puts into the bins of one side of the windowed spectrum (Parseval).
_FULL_SCALE = CELL * 32768.0 * 32768.0 * float(np.sum(_WINDOW * _WINDOW)) / 4.0


def band_levels(pcm: Int16Array) -> FloatArray:
    """Each cell's power in each band (dBFS of a full-scale sine's), one row
    a cell of CELL samples from sample 0, one column a band: the native
    band powers (decision/band_powers.h), whose bits are band_powers', in dB."""
    return _in_dbfs(_native_band_powers(pcm))


def relative_band_powers(pcm: Int16Array) -> FloatArray:
    """Each cell's power in each band as a share of a full-scale sine's (one
    row a cell, one column a band), at least SILENCE_POWER: what the network's
    band inputs are taken from, without the round trip through dB."""
    powers = _native_band_powers(pcm)
    powers /= _FULL_SCALE
    return np.asarray(np.maximum(powers, SILENCE_POWER, out=powers), dtype=np.float64)


def _native_band_powers(pcm: Int16Array) -> FloatArray:
    samples = np.ascontiguousarray(pcm, dtype=np.int16)
    return np.asarray(_native.band_powers(samples, _WINDOW, _COSINES, _SINES, _EDGES), dtype=np.float64)


def _in_dbfs(powers: FloatArray) -> FloatArray:
    with np.errstate(divide="ignore"):
        levels = 10.0 * np.log10(powers / _FULL_SCALE)
    return np.asarray(np.maximum(levels, SILENCE_DBFS), dtype=np.float64)


def plain_band_levels(pcm: Int16Array) -> FloatArray:
    """band_levels from band_powers: the plain form, numpy alone."""
    return _in_dbfs(band_powers(pcm))


def plain_relative_band_powers(pcm: Int16Array) -> FloatArray:
    """relative_band_powers from band_powers: the plain form, numpy alone."""
    return np.asarray(np.maximum(band_powers(pcm) / _FULL_SCALE, SILENCE_POWER), dtype=np.float64)


def band_powers(pcm: Int16Array) -> FloatArray:
    """Each cell's power in each band by the stated arithmetic, numpy alone,
    BAND_BLOCK cells at a time: the windowed samples in bit-reversed order
    through the seven radix-2 decimation-in-time stages of a 128-point DFT
    (every butterfly t = (o.re c - o.im s, o.re s + o.im c), then e + t and
    e - t, with the twiddles of _COSINES and _SINES), each bin's power
    re re + im im, a band's the sum of its bins' from the lowest. Written out
    so that the native form computes the very same operations: numpy's own
    FFT orders its sums in ways no other code reproduces."""
    count = -(-pcm.size // CELL)
    out = np.empty((count, len(BAND_EDGES) - 1))
    for first in range(0, count, BAND_BLOCK):
        chunk = pcm[first * CELL : (first + BAND_BLOCK) * CELL]
        if chunk.size % CELL:
            chunk = np.concatenate((chunk, np.zeros(-chunk.size % CELL, dtype=chunk.dtype)))
        out[first : first + chunk.size // CELL] = _block_band_powers(chunk.reshape(-1, CELL))
    return out


def _block_band_powers(cells: npt.NDArray[np.int16]) -> FloatArray:
    rows = cells.shape[0]
    re = (cells * _WINDOW)[:, _BIT_REVERSED]
    im = np.zeros_like(re)
    half = 1
    while half < CELL:
        stride = CELL // 2 // half
        c, s = _COSINES[: half * stride : stride], _SINES[: half * stride : stride]
        er, ei = re.reshape(rows, -1, 2, half)[:, :, 0], im.reshape(rows, -1, 2, half)[:, :, 0]
        o_r, oi = re.reshape(rows, -1, 2, half)[:, :, 1], im.reshape(rows, -1, 2, half)[:, :, 1]
        tr = o_r * c - oi * s
        ti = o_r * s + oi * c
        o_r[:] = er - tr
        oi[:] = ei - ti
        er += tr
        ei += ti
        half *= 2
    power = re[:, : CELL // 2 + 1] * re[:, : CELL // 2 + 1] + im[:, : CELL // 2 + 1] * im[:, : CELL // 2 + 1]
    out = np.empty((rows, len(BAND_EDGES) - 1))
    for band, (low, high) in enumerate(itertools.pairwise(BAND_EDGES)):
        total = power[:, low].copy()
        for k in range(low + 1, high):
            total += power[:, k]
        out[:, band] = total
    return out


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
