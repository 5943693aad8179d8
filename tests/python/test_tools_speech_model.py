"""The learned stage of the cell-by-cell decision: its band levels, its
windows that give the same figures wherever a stream cuts them, and what it
adds to the rules under noise."""

from __future__ import annotations

import numpy as np
import pytest
from test_tools_frame_decision import RATE, RULES, speech_like, to_pcm

from korvanel_tools.detector import analyse
from korvanel_tools.refine import frame_decision as fd
from korvanel_tools.refine import speech_model
from korvanel_tools.settings import SadConfig


@pytest.mark.parametrize(("frequency", "band"), [(625.0, 1), (1750.0, 2), (3750.0, 3), (6500.0, 4)])
def test_band_levels_put_a_tone_in_its_band_at_its_level(frequency: float, band: int) -> None:
    t = np.arange(RATE) / RATE
    levels = speech_model.band_levels(to_pcm(0.5 * np.sin(2 * np.pi * frequency * t)))[4:-4]
    assert np.allclose(levels[:, band], 20 * np.log10(0.5), atol=0.1)
    assert np.all(np.delete(levels, band, axis=1) < levels[:, [band]] - 25.0)


def test_band_levels_of_silence_and_of_a_partial_last_cell() -> None:
    levels = speech_model.band_levels(np.zeros(3 * fd.CELL + 5, dtype=np.int16))
    assert levels.shape == (4, len(speech_model.BAND_EDGES) - 1)
    assert np.all(levels == speech_model.SILENCE_DBFS)


@pytest.mark.parametrize("half", [1, 4, 25])
def test_centred_means_are_the_same_in_every_window_that_holds_their_cells(half: int) -> None:
    values = np.random.default_rng(3).normal(0.0, 1e3, (400, 3)) ** 3
    whole = fd.centred_mean(values, half)
    for cut in (1, 37, 250):
        part = fd.centred_mean(values[cut:], half)
        assert np.array_equal(part[half:-half], whole[cut + half : -half]), cut
    assert np.allclose(whole[0], values[: half + 1].mean(axis=0))


@pytest.mark.parametrize("half", [1, 6])
def test_side_differences_are_the_same_in_every_window_that_holds_their_cells(half: int) -> None:
    values = np.random.default_rng(4).normal(0.0, 1e3, (400, 2)) ** 3
    whole = fd.side_difference(values, half)
    reach = 3 * half + 1
    for cut in (1, 37, 250):
        part = fd.side_difference(values[cut:], half)
        assert np.array_equal(part[reach:-reach], whole[cut + reach : -reach]), cut
    # The cells it reads lie within `reach` of it: a change further away leaves it alone.
    changed = values.copy()
    changed[200 + reach + 1 :] += 1e6
    changed[: 200 - reach] -= 1e6
    assert np.array_equal(fd.side_difference(changed, half)[200], whole[200])


@pytest.mark.parametrize(
    ("step_at", "cell", "expected"),
    [
        (50, 50, 10.0),  # an onset: the cells after it stand 10 dB over those before
        (50, 30, 0.0),  # the 13 cells after it (37-49) are all under the step
        (50, 37, 10.0 * 7 / 13),  # seven of the 13 cells after it (cells 44-56) are over the step
    ],
)
def test_side_difference_tells_a_rise_from_a_fall(step_at: int, cell: int, expected: float) -> None:
    rise = np.where(np.arange(100) >= step_at, 10.0, 0.0)[:, None]
    assert fd.side_difference(rise, 6)[cell, 0] == pytest.approx(expected)
    assert fd.side_difference(rise[::-1], 6)[99 - cell, 0] == pytest.approx(-expected)


def test_the_network_refuses_features_it_was_not_trained_on() -> None:
    with pytest.raises(ValueError, match="features a cell"):
        speech_model.logits(np.zeros((5, 3)))


def test_under_white_noise_speech_ends_sooner_after_the_last_syllable_than_by_the_rules() -> None:
    rng = np.random.default_rng(5)
    gap = np.zeros(int(1.5 * RATE))
    speech = np.concatenate((gap, speech_like(1.2, rng), gap))
    ends = np.flatnonzero(speech)[[0, -1]] / RATE
    level = np.sqrt(np.mean(speech[speech != 0] ** 2))
    pcm = to_pcm(speech + rng.normal(0.0, level, speech.size))
    config = SadConfig(score_threshold=RULES.score_threshold, energy_threshold=55.0)
    trace = fd.decide(pcm, analyse(pcm, RATE, pcm.size, config=config).frames, RULES)
    called = np.flatnonzero(trace.speech) * fd.CELL / RATE
    by_rules = np.flatnonzero(trace.rules_speech) * fd.CELL / RATE
    # At 0 dB the rules alone hold on through their noisy coda (0.4 s); the network lets go sooner.
    assert called[-1] - ends[1] < 0.3, (called[-1], ends)
    assert called[-1] < by_rules[-1] - 0.15, (called[-1], by_rules[-1])
    assert abs(called[0] - ends[0]) < 0.1, (called[0], ends)
    inside = trace.speech[int(ends[0] * RATE) // fd.CELL : int(ends[1] * RATE) // fd.CELL]
    assert inside.mean() > 0.9


@pytest.mark.parametrize("block", [97, 1000])
def test_logits_gathered_block_by_block_are_those_of_the_whole_signal(
    block: int, monkeypatch: pytest.MonkeyPatch
) -> None:
    rng = np.random.default_rng(8)
    signal = np.concatenate((np.zeros(RATE // 2), speech_like(3.0, rng), np.zeros(RATE // 2)))
    pcm = to_pcm(signal + rng.normal(0.0, 0.02, signal.size))
    frames = analyse(pcm, RATE, pcm.size, config=SadConfig(score_threshold=RULES.score_threshold)).frames
    assert frames is not None
    trace = fd.rule_trace(pcm, frames, RULES)
    whole = speech_model.logits(fd.cell_features(pcm, frames, trace, RULES))
    monkeypatch.setattr(fd, "FEATURE_BLOCK", block)
    assert np.array_equal(fd.cell_logits(pcm, frames, trace, RULES), whole)
    # A scattered choice of cells: theirs computed as among all the others, NaN elsewhere.
    chosen = rng.random(whole.size) < 0.3
    some = fd.cell_logits(pcm, frames, trace, RULES, chosen)
    assert np.array_equal(some[chosen], whole[chosen])
    assert np.isnan(some[~chosen]).all()
