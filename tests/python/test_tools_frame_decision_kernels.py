"""The cell-by-cell decision's fast stages against their plain forms, bit for
bit, on many inputs: levels summed as whole numbers, window extremes in
blocks, vibrato windows centred once. Each plain form is the direct formula."""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvanel_tools.refine import frame_decision as fd

RULES = fd.FrameRules()
sliding = np.lib.stride_tricks.sliding_window_view


def plain_levels(pcm: np.ndarray) -> np.ndarray:
    count = -(-pcm.size // fd.CELL)
    padded = np.concatenate(
        (np.zeros(fd.LEVEL_WINDOW // 4), pcm.astype(np.float64), np.zeros(fd.LEVEL_WINDOW))
    )
    quarters = padded[: (2 * count + 2) * fd.LEVEL_WINDOW // 4].reshape(-1, fd.LEVEL_WINDOW // 4)
    energies = (quarters * quarters).sum(axis=1)
    windows = energies[0:-2:2] + energies[1:-1:2] + energies[2::2] + energies[3::2]
    with np.errstate(divide="ignore"):
        levels = 10.0 * np.log10(windows[:count] / (fd.LEVEL_WINDOW * 32768.0 * 32768.0))
    return np.maximum(levels, fd.SILENCE_DBFS)


@settings(max_examples=40, deadline=None)
@given(st.integers(1, 5000), st.sampled_from([1, 30, 3000, 32767]), st.integers(0, 2**32 - 1))
def test_levels_are_the_float_sums_of_squares(size: int, amplitude: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    pcm = rng.integers(-amplitude - 1, amplitude + 1, size).astype(np.int16)
    pcm[rng.random(size) < 0.3] = 0  # stretches of silence among them
    np.testing.assert_array_equal(fd.cell_levels(pcm), plain_levels(pcm), strict=True)


def test_levels_of_full_scale_blocks_longer_than_a_level_block() -> None:
    pcm = np.resize(np.array([-32768, 32767, -32768, 0], np.int16), fd.LEVEL_BLOCK + 333)
    np.testing.assert_array_equal(fd.cell_levels(pcm), plain_levels(pcm), strict=True)


def levels_like(count: int, seed: int) -> np.ndarray:
    """dB levels with plateaus (repeated values), silence and loud bursts."""
    rng = np.random.default_rng(seed)
    levels = np.round(rng.normal(-50, 15, count), 1)
    levels[rng.random(count) < 0.2] = fd.SILENCE_DBFS
    return levels


counts = st.one_of(st.integers(1, 30), st.integers(30, 2000))


@settings(max_examples=40, deadline=None)
@given(counts, st.integers(0, 2**32 - 1))
def test_floor_flat_level_and_speech_reference_are_the_window_extremes(count: int, seed: int) -> None:
    levels = levels_like(count, seed)
    steady, floor = fd.noise_floor(levels, RULES)
    window = round(RULES.floor_seconds * fd.DETECTOR_RATE / fd.CELL)
    expected_floor = sliding(np.concatenate((np.full(window - 1, np.inf), steady)), window).min(axis=1)
    np.testing.assert_array_equal(floor, expected_floor, strict=True)

    pitched = np.random.default_rng(seed).random(count) < 0.5
    w = RULES.flat_cells
    low = sliding(np.concatenate((np.full(w, np.inf), levels, np.full(w, np.inf))), 2 * w + 1).min(axis=1)
    high = sliding(np.concatenate((np.full(w, -np.inf), levels, np.full(w, -np.inf))), 2 * w + 1).max(axis=1)
    np.testing.assert_array_equal(
        fd.flat_level(pitched, levels, RULES), pitched & (high - low < RULES.flat_level_db)
    )

    ahead = fd.cells_in(max(RULES.onset_seconds, RULES.music_onset_seconds))
    span = fd.cells_in(RULES.reference_seconds) + ahead + 1
    loud = np.where(pitched, levels, fd.SILENCE_DBFS)
    shifted = np.concatenate((loud[ahead:], np.full(min(ahead, count), fd.SILENCE_DBFS)))
    expected = sliding(np.concatenate((np.full(span - 1, fd.SILENCE_DBFS), shifted)), span).max(axis=1)
    np.testing.assert_array_equal(fd.speech_reference(levels, pitched, RULES), expected, strict=True)


def plain_vibrato(pitched: np.ndarray, tone: np.ndarray) -> np.ndarray:
    """The vibrato test written out centre by centre and lag by lag."""
    w, (low, high) = fd.VIBRATO_WINDOW, fd.VIBRATO_HALF_PERIODS
    step = np.abs(np.diff(tone, prepend=np.nan))
    valid = np.isfinite(step) & (step < fd.PITCH_JUMP)
    motion = np.where(valid, np.diff(tone, prepend=np.nan), 0.0)
    out = np.zeros(tone.size, dtype=np.bool_)
    for centre in range(w, tone.size - w - high):
        if valid[centre - w : centre + w + 1].sum() < RULES.vibrato_coverage * (2 * w + 1):
            continue
        x = motion[None, centre - w : centre + w + 1]
        x = x - x.mean(axis=1, keepdims=True)
        worst = np.inf
        for lag in range(low, high + 1):
            y = motion[None, centre - w + lag : centre + w + 1 + lag]
            y = y - y.mean(axis=1, keepdims=True)
            r = np.sum(x * y, axis=1) / np.sqrt(
                (np.sum(x * x, axis=1) + 1e-12) * (np.sum(y * y, axis=1) + 1e-12)
            )
            worst = min(worst, float(r[0]))
        out[centre] = worst < RULES.vibrato_correlation
    return pitched & out


@pytest.mark.parametrize("seed", range(6))
def test_vibrato_is_the_plain_correlation_centre_by_centre(seed: int) -> None:
    """Runs of vibrato, wandering and steady pitch, unpitched gaps: centres in
    runs and alone, near both ends."""
    rng = np.random.default_rng(seed)
    count = int(rng.integers(60, 900))
    t = np.arange(count) * fd.CELL / 16000
    tone = 30 + rng.uniform(0.2, 1.0) * np.sin(2 * np.pi * rng.uniform(4.0, 8.0) * t)
    tone += np.cumsum(rng.normal(0, 0.05, count)) * (rng.random(count) < 0.5)
    tone[rng.random(count) < rng.uniform(0.0, 0.3)] = np.nan
    pitched = np.isfinite(tone)
    _, vibrato = fd.held_pitch(pitched, tone, RULES)
    np.testing.assert_array_equal(vibrato, plain_vibrato(pitched, tone))
    if seed == 0:
        assert vibrato.any()  # the fixture has vibrato to find
