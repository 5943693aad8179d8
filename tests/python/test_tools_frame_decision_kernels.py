"""The cell-by-cell decision's fast stages against their plain forms, bit for
bit, on many inputs: levels summed as whole numbers, window extremes in
blocks, vibrato windows centred once, the network's features written row by
row in place; and the native kernels (band powers by the stated DFT, the
network's features and log-odds) against their numpy forms. Each plain form
is the direct formula."""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvanel_tools.detector import analyse
from korvanel_tools.refine import frame_decision as fd
from korvanel_tools.refine import speech_model, speech_weights
from korvanel_tools.settings import SadConfig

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


def test_levels_of_full_scale_signals_longer_than_a_million_samples() -> None:
    pcm = np.resize(np.array([-32768, 32767, -32768, 0], np.int16), (1 << 20) + 333)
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


def in_order(values: np.ndarray) -> float:
    """The sum of values from the first on, one addition at a time."""
    total = 0.0
    for value in values.tolist():
        total += value
    return total


@settings(max_examples=60, deadline=None)
@given(counts, st.integers(1, 300), st.booleans(), st.integers(0, 2**32 - 1))
def test_native_window_extremes_are_numpys(count: int, window: int, largest: bool, seed: int) -> None:
    """Windows shorter and longer than the values, of one value, over
    plateaus and infinite padding: the native extremes are numpy's."""
    levels = levels_like(count, seed)
    levels[: int(np.random.default_rng(seed).integers(0, 3))] = np.inf if largest else -np.inf
    extreme = np.maximum if largest else np.minimum
    np.testing.assert_array_equal(
        fd._sliding(extreme, levels, window), fd.plain_sliding(extreme, levels, window), strict=True
    )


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
        x = motion[centre - w : centre + w + 1]
        x = x - in_order(x) / x.size
        worst = np.inf
        for lag in range(low, high + 1):
            y = motion[centre - w + lag : centre + w + 1 + lag]
            y = y - in_order(y) / y.size
            r = in_order(x * y) / np.sqrt((in_order(x * x) + 1e-12) * (in_order(y * y) + 1e-12))
            worst = min(worst, float(r))
        out[centre] = worst < RULES.vibrato_correlation
    return pitched & out


@pytest.mark.parametrize("seed", range(6))
def test_vibrato_is_the_plain_correlation_centre_by_centre(seed: int) -> None:
    """Runs of vibrato, wandering and steady pitch, unpitched gaps: centres in
    runs and alone, near both ends; the native correlations are the numpy
    rows' bit for bit at every centre whose windows fit."""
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
    step = np.diff(tone, prepend=np.nan)
    motion = np.where(np.isfinite(step) & (np.abs(step) < fd.PITCH_JUMP), step, 0.0)
    native = fd._native.worst_correlations(motion)
    w, high = fd.VIBRATO_WINDOW, fd.VIBRATO_HALF_PERIODS[1]
    inside = np.arange(w, max(w, count - w - high))
    np.testing.assert_array_equal(native[inside], fd._worst_correlation(motion, inside), strict=True)
    assert np.all(np.isinf(np.delete(native, inside)))


def numpy_fft_band_levels(pcm: np.ndarray) -> np.ndarray:
    """Every cell windowed and transformed at once by numpy's FFT, its bins' powers summed per band."""
    cells = np.concatenate((pcm, np.zeros(-pcm.size % fd.CELL, np.int16))).reshape(-1, fd.CELL)
    spectrum = np.fft.rfft(cells * np.hanning(fd.CELL), axis=1)
    power = spectrum.real * spectrum.real + spectrum.imag * spectrum.imag
    bands = np.add.reduceat(power, speech_model.BAND_EDGES[:-1], axis=1)[
        :, : len(speech_model.BAND_EDGES) - 1
    ]
    with np.errstate(divide="ignore"):
        levels = 10.0 * np.log10(bands / speech_model._FULL_SCALE)
    return np.maximum(levels, speech_model.SILENCE_DBFS)


@settings(max_examples=60, deadline=None)
@given(
    st.integers(0, 3 * speech_model.BAND_BLOCK * fd.CELL + 300),
    st.sampled_from([1, 30, 3000, 32767]),
    st.integers(0, 2**32 - 1),
)
def test_native_band_powers_are_the_stated_dft_bit_for_bit(size: int, amplitude: int, seed: int) -> None:
    """Random cells among silence, any length (a partial last cell, blocks of
    lanes cut anywhere); the stated transform is a DFT: numpy's FFT gives the
    same levels to rounding."""
    rng = np.random.default_rng(seed)
    pcm = rng.integers(-amplitude - 1, amplitude + 1, size).astype(np.int16)
    pcm[rng.random(size) < 0.3] = 0
    native = speech_model.band_levels(pcm)
    np.testing.assert_array_equal(native, speech_model.plain_band_levels(pcm), strict=True)
    np.testing.assert_array_equal(
        speech_model.relative_band_powers(pcm), speech_model.plain_relative_band_powers(pcm), strict=True
    )
    np.testing.assert_allclose(native, numpy_fft_band_levels(pcm), rtol=0, atol=1e-9)


@pytest.mark.parametrize(
    "pcm",
    [
        np.full(5 * fd.CELL, -32768, np.int16),  # full scale, the most negative value
        np.resize(np.array([32767, -32768], np.int16), 40 * fd.CELL + 1),  # the Nyquist bin alone
        np.zeros(17 * fd.CELL, np.int16),
        np.eye(1, 33 * fd.CELL, 16 * fd.CELL + 64, dtype=np.int16).ravel() * 32767,  # one click
    ],
    ids=["dc", "nyquist", "silence", "click"],
)
def test_native_band_powers_of_extreme_cells(pcm: np.ndarray) -> None:
    np.testing.assert_array_equal(speech_model.band_powers(pcm), native_band_powers(pcm), strict=True)


def native_band_powers(pcm: np.ndarray) -> np.ndarray:
    tables = (speech_model._WINDOW, speech_model._COSINES, speech_model._SINES, speech_model._EDGES)
    return np.asarray(speech_model._native.band_powers(pcm, *tables))


@pytest.mark.parametrize(
    ("edges", "message"), [((1, 3, 3, 8), "rise"), ((1, 70), "rise"), ((-1, 3), "rise"), ((4,), "rise")]
)
def test_native_band_powers_refuse_bands_outside_the_spectrum(edges: tuple[int, ...], message: str) -> None:
    tables = (speech_model._WINDOW, speech_model._COSINES, speech_model._SINES)
    with pytest.raises(ValueError, match=message):
        speech_model._native.band_powers(np.zeros(300, np.int16), *tables, np.array(edges, np.int64))


def plain_features(pcm: np.ndarray, frames: fd.FrameTrace, trace: fd.CellTrace) -> np.ndarray:
    """cell_features as columns joined side by side, each mean by centred_mean."""
    bands = speech_model.plain_relative_band_powers(pcm)
    over_floor = []
    for b in range(bands.shape[1]):
        power = np.ascontiguousarray(bands[:, b])
        _, floor = fd._floor_of(power, RULES)
        over_floor.append(fd._mean_level(power, fd.SMOOTH_CELLS, plain=True) - floor)
    levels = np.clip(np.column_stack([*over_floor, trace.level_db - trace.floor_db]), *fd.LEVEL_CLIP_DB)
    since, until = fd.seed_distances(
        trace.seed, fd.cells_in(RULES.coda_seconds), fd.cells_in(RULES.onset_seconds)
    )
    stages = (
        trace.pitched,
        trace.seed,
        trace.held | trace.vibrato,
        trace.active,
        trace.noisy,
        trace.rules_speech,
    )
    flags = np.column_stack(stages).astype(np.float64)
    score = fd.cell_scores(frames, trace.seed.size)
    columns = [
        levels,
        *(fd.centred_mean(levels, h) for h in fd.LEVEL_CONTEXTS),
        fd.side_difference(levels, fd.SIDE_CONTEXT),
        since,
        until,
        trace.noisy_reach,
    ]
    columns += [flags, fd.centred_mean(flags, fd.FLAG_CONTEXT), np.clip(trace.margin_db, *fd.MARGIN_CLIP_DB)]
    columns += [score, fd.centred_max(score, fd.FLAG_CONTEXT), fd.centred_mean(score, fd.SCORE_CONTEXT)]
    return np.column_stack(columns)


def plain_logits(features: np.ndarray) -> np.ndarray:
    """The network unit by unit, each sum over the features in their order."""
    standard = (features - np.asarray(speech_weights.MEAN)) / np.asarray(speech_weights.SCALE)
    hidden = np.asarray(speech_weights.HIDDEN)
    out = np.full(features.shape[0], speech_weights.OUTPUT_BIAS)
    for unit, weight in enumerate(speech_weights.OUTPUT):
        total = np.full(features.shape[0], speech_weights.HIDDEN_BIAS[unit])
        for k in range(standard.shape[1]):
            total += hidden[k, unit] * standard[:, k]
        out += np.maximum(total, 0.0) * weight
    return out


@pytest.mark.parametrize(("seed", "noise"), [(0, 0.0), (1, 0.01), (2, 0.05), (3, 0.2)])
def test_features_and_logits_are_the_plain_columns_and_units(seed: int, noise: float) -> None:
    from test_tools_frame_decision import speech_like, to_pcm

    rng = np.random.default_rng(seed)
    signal = np.concatenate((np.zeros(8000), speech_like(4.0, rng), np.zeros(4000), speech_like(1.0, rng)))
    pcm = to_pcm(0.3 * signal + rng.normal(0.0, noise, signal.size))
    frames = analyse(pcm, 16000, pcm.size, config=SadConfig(score_threshold=RULES.score_threshold)).frames
    assert frames is not None
    trace = fd.rule_trace(pcm, frames, RULES)
    features = fd.cell_features(pcm, frames, trace, RULES)
    np.testing.assert_array_equal(features, plain_features(pcm, frames, trace), strict=True)
    np.testing.assert_array_equal(speech_model.logits(features), plain_logits(features), strict=True)
    inputs = fd._NetworkInputs.of(pcm, frames, trace, RULES)
    native_rows = speech_model.NETWORK.feature_rows(*inputs.rows(), 0, trace.seed.size)
    np.testing.assert_array_equal(native_rows, features.T, strict=True)
    np.testing.assert_array_equal(
        fd.cell_logits(pcm, frames, trace, RULES), speech_model.logits(features), strict=True
    )


def random_inputs(count: int, rng: np.random.Generator) -> fd._NetworkInputs:
    """Inputs of the network's range and kind: levels, distances and flags
    with plateaus, full-scale steps and silence at random."""
    levels = np.clip(np.round(rng.normal(10.0, 20.0, (6, count)), 1), *fd.LEVEL_CLIP_DB)
    levels[:, rng.random(count) < 0.2] = fd.LEVEL_CLIP_DB[0]
    flags = (rng.random((6, count)) < rng.uniform(0.0, 1.0, (6, 1))).astype(np.float64)
    score = np.where(rng.random(count) < 0.5, rng.random(count), 0.0)
    return fd._NetworkInputs(
        levels,
        rng.integers(0, 101, count).astype(np.float64),
        rng.integers(0, 64, count).astype(np.float64),
        np.clip(rng.normal(0.5, 0.5, count), 0.0, 1.0),
        flags,
        np.clip(rng.normal(5.0, 8.0, count), *fd.MARGIN_CLIP_DB),
        score,
    )


@settings(max_examples=60, deadline=None)
@given(st.one_of(st.integers(1, 80), st.integers(80, 3000)), st.floats(0.0, 1.0), st.integers(0, 2**32 - 1))
def test_native_logits_are_the_plain_networks_on_every_wanted_cell(
    count: int, share: float, seed: int
) -> None:
    """Any length (blocks of cells cut anywhere, signals shorter than the
    context), any cells wanted: the native features and log-odds are the
    numpy rows' and units', NaN where not wanted, and a stretch of cells gives
    its cells' log-odds whatever comes before or after it."""
    rng = np.random.default_rng(seed)
    inputs = random_inputs(count, rng)
    wanted = rng.random(count) < share
    native = speech_model.NETWORK.logits(*inputs.rows(), wanted)
    rows = fd._feature_rows(inputs, 0, count)
    expected = np.where(wanted, speech_model.feature_logits(rows), np.nan)
    np.testing.assert_array_equal(native, expected, strict=True)
    first = int(rng.integers(0, count))
    cells = int(rng.integers(0, count - first + 1))
    part = speech_model.NETWORK.feature_rows(*inputs.rows(), first, cells)
    np.testing.assert_array_equal(part, rows[:, first : first + cells], strict=True)


def test_native_network_refuses_inputs_that_do_not_fit() -> None:
    inputs = random_inputs(100, np.random.default_rng(0)).rows()
    with pytest.raises(ValueError, match="one value a cell"):
        speech_model.NETWORK.logits(inputs[0][:, :99], *inputs[1:], np.ones(100, np.bool_))
    with pytest.raises(ValueError, match="do not fit"):
        speech_model.NETWORK.logits(inputs[0][:5], *inputs[1:], np.ones(100, np.bool_))
    with pytest.raises(ValueError, match="outside the signal"):
        speech_model.NETWORK.feature_rows(*inputs, 90, 11)


@pytest.mark.parametrize("count", [0, 62, 63, 64, 200, 256 + 62, 256 + 63, 2 * 256 + 64, 5000])
def test_native_vibrato_correlations_at_every_length(count: int) -> None:
    """Lengths around the shortest with a whole window and around the
    native blocks of cells; motion of steady stretches (no movement at all),
    jumps and vibrato."""
    rng = np.random.default_rng(count)
    motion = np.sin(np.arange(count) * 2 * np.pi / 22) * rng.uniform(0.0, 0.3, count)
    motion[rng.random(count) < 0.3] = 0.0
    motion[count // 3 : count // 2] = 0.0
    native = fd._native.worst_correlations(motion)
    w, high = fd.VIBRATO_WINDOW, fd.VIBRATO_HALF_PERIODS[1]
    inside = np.arange(w, max(w, count - w - high))
    if inside.size:
        np.testing.assert_array_equal(native[inside], fd._worst_correlation(motion, inside), strict=True)
    assert np.all(np.isinf(np.delete(native, inside)))


@settings(max_examples=60, deadline=None)
@given(counts, st.integers(0, 40), st.integers(0, 2**32 - 1))
def test_native_centred_sums_are_the_numpy_forms(count: int, half: int, seed: int) -> None:
    """Counts of flags (exact in any order) as the running sums give them;
    means of any values, NaN among them (cells the network was not run on),
    in the numpy rows' order of additions; windows wider than the values."""
    rng = np.random.default_rng(seed)
    flags = rng.random(count) < rng.random()
    np.testing.assert_array_equal(
        fd._centred_count(flags, half), fd.plain_centred_sum(flags.astype(np.float64), half), strict=True
    )
    values = rng.normal(0.0, 1e3, count) ** 3
    values[rng.random(count) < 0.1] = np.nan
    np.testing.assert_array_equal(
        fd.centred_mean(values, half), fd.centred_mean(values[:, None], half)[:, 0], strict=True
    )


@settings(max_examples=60, deadline=None)
@given(st.one_of(st.integers(0, 30), st.integers(30, 2000)), st.integers(1, 40), st.integers(0, 2**32 - 1))
def test_native_mean_levels_are_the_numpy_sums(count: int, cells: int, seed: int) -> None:
    """Odd and even windows, wider than the signal, over silence (the first
    cell's power repeated before it)."""
    power = fd._powers(levels_like(count, seed))
    np.testing.assert_array_equal(
        fd._mean_level(power, cells), fd._mean_level(power, cells, plain=True), strict=True
    )


@settings(max_examples=80, deadline=None)
@given(st.one_of(st.integers(0, 30), st.integers(30, 2000)), st.floats(0.0, 1.0), st.integers(0, 2**32 - 1))
def test_native_seeds_of_runs_are_numpys(count: int, share: float, seed: int) -> None:
    """Seeds in and out of the runs, runs at both ends, none at all: the
    previous and next seed and whether they share a cell's run."""
    rng = np.random.default_rng(seed)
    seeds = rng.random(count) < share * 0.2
    runs = np.repeat(rng.random(count) < 0.5, rng.integers(1, 30, count))[:count] | (
        seeds & (rng.random() < 0.5)
    )
    for native, plain in zip(fd.seeds_of_runs(seeds, runs), fd.plain_seeds_of_runs(seeds, runs), strict=True):
        np.testing.assert_array_equal(native, plain)


def runs_one_by_one(flags: np.ndarray, value: bool) -> list[tuple[int, int]]:
    """The runs of `value` in flags, as (start, end), walked cell by cell."""
    runs, start = [], None
    for i, flag in enumerate([*flags.tolist(), not value]):
        if flag == value and start is None:
            start = i
        elif flag != value and start is not None:
            runs.append((start, i))
            start = None
    return runs


@settings(max_examples=60, deadline=None)
@given(
    st.one_of(st.integers(0, 20), st.integers(20, 1000)),
    st.floats(0.0, 1.0),
    st.integers(0, 60),
    st.integers(0, 2**32 - 1),
)
def test_gaps_and_long_runs_are_the_runs_walked_one_by_one(
    count: int, share: float, length: int, seed: int
) -> None:
    flags = np.random.default_rng(seed).random(count) < share
    closed, long = flags.copy(), np.zeros(count, dtype=np.bool_)
    for start, end in runs_one_by_one(flags, False):
        if start > 0 and end < count and end - start <= length:
            closed[start:end] = True
    for start, end in runs_one_by_one(flags, True):
        if length > 0 and end - start >= length:
            long[start:end] = True
    np.testing.assert_array_equal(fd.close_gaps(flags, length), closed)
    np.testing.assert_array_equal(fd.long_runs(flags, length), long)
