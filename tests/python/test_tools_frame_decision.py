"""The cell-by-cell speech decision: each stage on a fixture that shows what it
is for, its bounded look-ahead on real detector traces, and the preset built on it."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

import korvanel_tools
from korvanel_tools.detector import analyse
from korvanel_tools.refine import frame_decision as fd
from korvanel_tools.refine.presets import get
from korvanel_tools.settings import SadConfig

RATE = 16000
RULES = fd.FrameRules()


def harmonic(f0: np.ndarray, amplitude: float = 0.1, harmonics: int = 8) -> np.ndarray:
    """A voiced sound with the pitch track f0 (Hz, one value a sample)."""
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    wave = sum(0.7**k * np.sin((k + 1) * phase) for k in range(harmonics))
    return amplitude * wave / np.max(np.abs(wave))


def to_pcm(signal: np.ndarray) -> np.ndarray:
    return np.asarray(np.clip(np.round(signal * 32768), -32768, 32767), dtype=np.int16)


def speech_like(seconds: float, rng: np.random.Generator) -> np.ndarray:
    """Syllables: voiced stretches of 120-250 ms with a moving pitch, 60-150 ms apart."""
    out: list[np.ndarray] = []
    while sum(p.size for p in out) < seconds * RATE:
        length = int(rng.uniform(0.12, 0.25) * RATE)
        t = np.arange(length) / RATE
        f0 = 120 * 2 ** ((rng.uniform(-3, 3) + 4 * t * rng.choice([-1, 1])) / 12) * np.ones(length)
        envelope = np.clip(np.sin(np.pi * t / t[-1]), 0.0, None) ** 0.5
        out.append(harmonic(f0, 0.2) * envelope)
        out.append(np.zeros(int(rng.uniform(0.06, 0.15) * RATE)))
    return np.concatenate(out)[: int(seconds * RATE)]


def test_cell_levels_measure_256_samples_centred_on_each_cell() -> None:
    pcm = np.zeros(fd.CELL * 10, dtype=np.int16)
    pcm[fd.CELL * 4 : fd.CELL * 6] = 16384  # half scale: -6.02 dBFS
    levels = fd.cell_levels(pcm)
    assert levels.size == 10
    # Cell 4 is measured over [448, 704): 192 of its 256 samples are loud; cell 0 over silence.
    assert levels[0] == fd.SILENCE_DBFS
    assert levels[4] == pytest.approx(10 * np.log10(0.25 * 192 / 256))
    assert levels[5] == pytest.approx(10 * np.log10(0.25 * 192 / 256))
    assert levels[3] == pytest.approx(10 * np.log10(0.25 * 64 / 256))


def test_noise_floor_falls_at_once_and_rises_only_after_its_window() -> None:
    window = fd.cells_in(1.0)
    levels = np.concatenate((np.full(300, -60.0), np.full(300, -20.0), np.full(300, -70.0)))
    _, floor = fd.noise_floor(
        levels, dataclasses.replace(RULES, floor_seconds=1.0, floor_smooth_seconds=0.04)
    )
    half = fd.SMOOTH_CELLS // 2  # the smoothing reaches this many cells each side
    # Louder sound keeps the old floor for a whole window, then becomes the floor itself.
    last_quiet = 300 - 1 - half
    assert floor[last_quiet + window - 1] == pytest.approx(-60.0)
    assert floor[last_quiet + window] > -59.0
    assert floor[300 + half + window - 1] == pytest.approx(-20.0)
    # A quieter background lowers the floor as soon as the smoothing reaches it.
    assert floor[600 - half] < -20.5
    assert floor[600 + half] == pytest.approx(-70.0)


def pitch_track(tone: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    return np.isfinite(tone), tone


@pytest.mark.parametrize(
    ("shape", "held", "vibrato"),
    [
        ("steady note", True, False),
        ("vibrato 5.5 Hz", False, True),
        ("glide", False, False),
        ("syllables", False, False),
    ],
)
def test_held_pitch_tells_notes_and_vibrato_from_moving_pitch(shape: str, held: bool, vibrato: bool) -> None:
    count = 200  # 1.6 s of cells
    t = np.arange(count) * fd.CELL / RATE
    rng = np.random.default_rng(5)
    if shape == "steady note":
        tone = np.full(count, 30.0)
    elif shape == "vibrato 5.5 Hz":
        tone = 30.0 + 0.6 * np.sin(2 * np.pi * 5.5 * t)
    elif shape == "glide":
        tone = 30.0 + 4.0 * t + rng.normal(0, 0.02, count)
    else:  # 120 ms voiced, 64 ms not, the pitch wandering
        tone = 30.0 + np.cumsum(rng.normal(0, 0.08, count))
        tone[(np.arange(count) % 23) >= 15] = np.nan
    pitched, track = pitch_track(tone)
    found_held, found_vibrato = fd.held_pitch(pitched, track, RULES)
    middle = slice(40, 160)
    assert (found_held[middle].mean() > 0.8) == held
    assert (found_vibrato[middle].mean() > 0.8) == vibrato
    assert found_held[middle].mean() < 0.2 or held
    assert found_vibrato[middle].mean() < 0.2 or vibrato


def test_speech_cells_extend_seeds_only_through_active_cells_of_their_run() -> None:
    rules = dataclasses.replace(
        RULES,
        onset_seconds=5 * fd.CELL / RATE,
        coda_seconds=3 * fd.CELL / RATE,
        bridge_seconds=8 * fd.CELL / RATE,
    )
    seed = np.zeros(40, dtype=bool)
    active = np.zeros(40, dtype=bool)
    seed[[10, 30, 36]] = True
    active[2:20] = True  # a run around the first seed, longer than the reach
    active[26:32] = True  # the second seed's run ends 2 cells after it
    active[33:40] = True  # the third seed's run, 1 inactive cell after the second's
    speech = fd.speech_cells(seed, active, np.zeros(40, dtype=bool), rules)
    expected = np.zeros(40, dtype=bool)
    expected[5:14] = True  # 5 before, 3 after the first seed
    expected[26:32] = True  # the second's onset stops where its run starts, its coda where it ends
    expected[33:40] = True  # the third's onset reaches 33; no bridge across the inactive cell 32
    assert speech.tolist() == expected.tolist()


def test_speech_cells_bridge_short_gaps_inside_a_run() -> None:
    rules = dataclasses.replace(RULES, onset_seconds=0.0, coda_seconds=0.0, bridge_seconds=6 * fd.CELL / RATE)
    seed = np.zeros(30, dtype=bool)
    seed[[5, 11, 20]] = True
    active = np.ones(30, dtype=bool)
    speech = fd.speech_cells(seed, active, np.zeros(30, dtype=bool), rules)
    assert np.flatnonzero(speech).tolist() == [5, 6, 7, 8, 9, 10, 11, 20]


def test_speech_cells_reach_less_far_before_a_seed_where_music_was_heard() -> None:
    rules = dataclasses.replace(
        RULES, onset_seconds=6 * fd.CELL / RATE, music_onset_seconds=2 * fd.CELL / RATE, coda_seconds=0.0
    )
    seed = np.zeros(20, dtype=bool)
    seed[10] = True
    active = np.ones(20, dtype=bool)
    quiet = np.zeros(20, dtype=bool)
    for music, first in ((0.0, 4), (1.0, 8), (0.5, 6)):
        speech = fd.speech_cells(seed, active, quiet, rules, np.full(20, music))
        assert np.flatnonzero(speech).tolist() == list(range(first, 11)), music


@pytest.mark.parametrize(
    ("noisy_db", "full_db", "depth", "share"),
    [
        (25.0, 25.0, 24.0, 1.0),  # equal: a step at noisy_db
        (25.0, 25.0, 25.0, 0.0),
        (25.0, 15.0, 10.0, 1.0),  # at or under the full depth: the whole reach
        (25.0, 15.0, 20.0, 0.5),  # halfway: half of it
        (25.0, 15.0, 30.0, 0.0),
    ],
)
def test_noisy_reach_shrinks_as_the_speech_stands_further_over_the_floor(
    noisy_db: float, full_db: float, depth: float, share: float
) -> None:
    rules = dataclasses.replace(RULES, noisy_db=noisy_db, noisy_full_db=full_db)
    reach = fd.noisy_reach(np.array([depth - 60.0]), np.array([-60.0]), rules)
    assert reach.tolist() == pytest.approx([share])


def test_noisy_coda_follows_the_reach() -> None:
    rules = dataclasses.replace(
        RULES,
        onset_seconds=0.0,
        coda_seconds=0.0,
        noisy_onset_seconds=0.0,
        noisy_coda_seconds=8 * fd.CELL / RATE,
    )
    seed = np.zeros(20, dtype=bool)
    seed[2] = True
    noisy = np.ones(20, dtype=bool)
    quiet = np.zeros(20, dtype=bool)
    for share, last in ((1.0, 10), (0.5, 6), (0.0, 2)):
        speech = fd.speech_cells(seed, quiet, noisy, rules, None, np.full(20, share))
        assert np.flatnonzero(speech).tolist() == list(range(2, last + 1)), share


def test_long_runs_keep_only_the_runs_that_long() -> None:
    flags = np.array([1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1], dtype=bool)
    assert fd.long_runs(flags, 3).astype(int).tolist() == [0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1]
    assert not fd.long_runs(flags, 5).any()
    assert not fd.long_runs(flags, 0).any()


def test_active_cells_follow_the_speech_level_and_give_way_to_time_under_noise() -> None:
    rules = dataclasses.replace(RULES, extend_margin_db=3.0, speech_range_db=40.0, noisy_db=15.0)
    smooth = np.array([-50.0, -75.0, -90.0, -40.0, -41.0])
    floor = np.array([-120.0, -120.0, -120.0, -42.0, -42.0])
    reference = np.array([-30.0, -30.0, -30.0, -35.0, fd.SILENCE_DBFS])
    active, noisy = fd.active_cells(smooth, smooth, floor, reference, np.zeros(5), rules)
    # Within 40 dB of the speech: active; 45 and 60 dB under it: not; 2 dB over the floor: not, but the
    # speech stands only 7 dB over that floor, so the level cannot tell; no speech near: neither.
    assert active.tolist() == [True, False, False, False, False]
    assert noisy.tolist() == [False, False, False, True, False]
    # Where music was heard the level cannot tell either, but it is not taken for noise.
    assert not fd.active_cells(smooth, smooth, floor, reference, np.ones(5), rules)[1].any()


@pytest.fixture(scope="module")
def mixture() -> np.ndarray:
    """Speech-like syllables, a held note and a vibrato note, with pauses and a little noise."""
    rng = np.random.default_rng(11)
    t = np.arange(int(1.5 * RATE)) / RATE
    attack = np.minimum(1.0, t / 0.05)  # as an instrument or a singer starts a note
    note = harmonic(np.full(t.size, 330.0), 0.1) * attack
    sung = harmonic(330.0 * 2 ** (0.6 / 12 * np.sin(2 * np.pi * 5.5 * t)), 0.1) * attack
    gap = np.zeros(int(0.7 * RATE))
    signal = np.concatenate(
        (gap, speech_like(1.5, rng), gap, note, gap, sung, gap, speech_like(1.0, rng), gap)
    )
    return to_pcm(signal + rng.normal(0, 1e-3, signal.size))


def test_decision_of_a_prefix_agrees_with_the_whole_up_to_the_look_ahead(mixture: np.ndarray) -> None:
    config = SadConfig(score_threshold=RULES.score_threshold, energy_threshold=55.0)
    whole = fd.decide(mixture, analyse(mixture, RATE, mixture.size, config=config).frames, RULES)
    for cut in (RULES.look_ahead + 5001, 61000, 90001, mixture.size - 3000):
        prefix = mixture[:cut]
        part = fd.decide(prefix, analyse(prefix, RATE, cut, config=config).frames, RULES)
        settled = (cut - RULES.look_ahead) // fd.CELL
        assert settled > 0
        names = ("level_db", "floor_db", "pitched", "held", "vibrato", "margin_db", "seed", "rules_speech")
        for name in (*names, "logit", "speech"):
            ours, theirs = getattr(part, name)[:settled], getattr(whole, name)[:settled]
            assert np.array_equal(ours, theirs, equal_nan=True), (cut, name)


@pytest.mark.parametrize("noise", [0.0, 0.02], ids=["clean", "noisy"])
def test_network_skipped_only_where_it_cannot_change_the_decision(mixture: np.ndarray, noise: float) -> None:
    rng = np.random.default_rng(3)
    pcm = to_pcm(mixture / 32768.0 + rng.normal(0, noise, mixture.size)) if noise else mixture
    config = SadConfig(score_threshold=RULES.score_threshold, energy_threshold=55.0)
    frames = analyse(pcm, RATE, pcm.size, config=config).frames
    trace = fd.decide(pcm, frames, RULES)
    everywhere = fd.centred_mean(fd.cell_logits(pcm, frames, trace, RULES), fd.LOGIT_CELLS)
    speech = trace.seed | (everywhere > 0.0)
    assert np.array_equal(trace.speech, speech & ~fd.unseeded(speech, trace.seed, RULES))
    run = ~np.isnan(trace.logit)
    assert np.array_equal(run, fd.undecided_cells(trace.seed, RULES))
    assert 0 < run.sum() < run.size
    assert np.array_equal(trace.logit[run], everywhere[run])


def test_natural_preset_finds_the_syllables_and_not_the_notes(mixture: np.ndarray) -> None:
    found = korvanel_tools.detect(mixture, RATE, preset="natural")
    spans = [(s.start_seconds, s.end_seconds) for s in found.segments]
    assert spans, "no speech found"
    first_speech, note, sung, last_speech = (0.7, 2.2), (2.9, 4.4), (5.1, 6.6), (7.3, 8.3)
    assert all(end <= note[0] or start >= note[1] for start, end in spans), spans
    # A vibrato note's first cells, before the windows that recognise vibrato fill, are not held
    # either, but the held cells around them outnumber them: they seed nothing.
    inside_sung = sum(max(0.0, min(end, sung[1]) - max(start, sung[0])) for start, end in spans)
    assert inside_sung <= 0.1 * (sung[1] - sung[0]), spans
    for low, high in (first_speech, last_speech):
        inside = sum(max(0.0, min(end, high) - max(start, low)) for start, end in spans)
        assert inside >= 0.7 * (high - low), spans
    assert found.do_sad[:2] == (found.segments[0].detector_start, found.segments[-1].detector_end)


def test_natural_preset_reports_its_rules_and_is_not_exact() -> None:
    preset = get("natural")
    assert not preset.is_exact and preset.needs_frames
    assert preset.to_dict()["frame_rules"] == preset.frame_rules.to_dict()  # type: ignore[union-attr]


@pytest.mark.parametrize(
    ("field", "value"),
    [("onset_seconds", -0.1), ("min_seeds", float("nan")), ("floor_seconds", 0.001), ("noisy_db", True)],
)
def test_frame_rules_refuse_impossible_settings(field: str, value: float) -> None:
    with pytest.raises(ValueError, match=field):
        fd.FrameRules(**{field: value})


@pytest.mark.parametrize(
    ("count", "floor_seconds"), [(1, 0.008), (5, 1.5), (187, 1.5), (188, 1.5), (1000, 0.056)]
)
def test_noise_floor_is_the_least_mean_level_of_each_window(count: int, floor_seconds: float) -> None:
    rules = dataclasses.replace(RULES, floor_seconds=floor_seconds)
    levels = np.random.default_rng(count).normal(-50.0, 10.0, size=count)
    steady, floor = fd.noise_floor(levels, rules)
    window = fd.cells_in(floor_seconds)
    assert np.array_equal(floor, [steady[max(0, i - window + 1) : i + 1].min() for i in range(count)])


@pytest.mark.parametrize(
    ("onset", "coda", "expected"),
    [(3, 2, [1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0]), (0, 4, [1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0])],
)
def test_unseeded_cells_lie_beyond_the_reach_of_every_seed_of_their_stretch(
    onset: int, coda: int, expected: list[int]
) -> None:
    # A stretch without a seed (0-3) and one with a seed at 8 (7-12).
    speech = np.array([1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0], dtype=np.bool_)
    seed = np.zeros(speech.size, dtype=np.bool_)
    seed[8] = True
    cell = fd.CELL / RATE
    rules = dataclasses.replace(RULES, model_onset_seconds=onset * cell, model_coda_seconds=coda * cell)
    assert fd.unseeded(speech, seed, rules).tolist() == [bool(e) for e in expected]


@pytest.mark.parametrize("cells", [fd.SMOOTH_CELLS, fd.cells_in(fd.FrameRules().floor_smooth_seconds)])
def test_smoothed_levels_are_the_same_in_every_window_that_holds_their_neighbours(cells: int) -> None:
    # Loud cells then quiet ones: a running sum carries the loud powers'
    # rounding into the quiet cells' means, and differently for each start.
    rng = np.random.default_rng(7)
    levels = np.concatenate((rng.uniform(-10.0, 0.0, 3000), rng.uniform(-95.0, -80.0, 3000)))
    whole = fd.smoothed_levels(levels, cells)
    half = cells // 2
    for start in (1, 37, 2999, 3001, 4500):
        window = fd.smoothed_levels(levels[start:], cells)
        assert np.array_equal(window[half:], whole[start + half :]), start


@pytest.mark.parametrize("needed_from", [1, 250, 700, 1100])
def test_decisions_from_a_cell_on_need_no_network_a_coda_before_it(
    mixture: np.ndarray, needed_from: int
) -> None:
    config = SadConfig(score_threshold=RULES.score_threshold, energy_threshold=55.0)
    frames = analyse(mixture, RATE, mixture.size, config=config).frames
    whole = fd.decide(mixture, frames, RULES)
    part = fd.decide(mixture, frames, RULES, needed_from=needed_from)
    assert np.array_equal(part.speech[needed_from:], whole.speech[needed_from:])
    skipped = max(0, needed_from - fd.cells_in(RULES.model_coda_seconds))
    assert np.isnan(part.logit[:skipped]).all()
    assert np.array_equal(part.logit[skipped:], whole.logit[skipped:], equal_nan=True)
