"""The natural-speech set's generator: its truth rule and its mixing on cases
small enough to count by hand, and one real piper rendering when piper is there."""

from __future__ import annotations

import importlib.util
import sys
from collections.abc import Iterator
from pathlib import Path
from types import ModuleType

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
RATE = 16000
FRAME = 160


@pytest.fixture(scope="module")
def natural() -> Iterator[ModuleType]:
    found = importlib.util.spec_from_file_location(
        "natural_speech", ROOT / "benchmarks" / "natural_speech.py"
    )
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    sys.modules["natural_speech"] = module
    found.loader.exec_module(module)
    yield module
    del sys.modules["natural_speech"]


def frames_at(levels_db: list[float | None]) -> np.ndarray:
    """One 10 ms frame of constant value a level (dB against 0.5), None for silence."""
    return np.concatenate(
        [np.zeros(FRAME) if db is None else np.full(FRAME, 0.5 * 10 ** (db / 20)) for db in levels_db]
    )


def test_truth_keeps_frames_within_40_db_and_bridges_gaps_under_150_ms(natural: ModuleType) -> None:
    silence14 = [None] * 14
    signal = frames_at([None, 0.0, -39.0, *silence14, 0.0, -41.0, *silence14, 0.0, None])
    # Frame 2 (-39 dB) is speech; the 140 ms of frames 3-16 are bridged; frame 18 (-41 dB) is not
    # speech, so frames 18-32 make a gap of 150 ms, which is not bridged.
    assert natural.utterance_truth(signal) == [(1 * FRAME, 18 * FRAME), (33 * FRAME, 34 * FRAME)]
    assert natural.utterance_truth(np.zeros(10 * FRAME)) == []


@pytest.mark.parametrize("snr", [20, 0, -5])
def test_noise_is_mixed_at_its_snr_against_the_speech_level(natural: ModuleType, snr: int) -> None:
    rng = np.random.default_rng(3)
    speech = np.zeros(RATE)
    speech[4000:12000] = 0.1 * np.sin(2 * np.pi * 200 * np.arange(8000) / RATE)
    truth = [(4000, 12000)]
    noise = rng.standard_normal(RATE)
    mixed = natural.under(speech, truth, noise, -snr)
    added = mixed - speech
    measured = natural.rms_db_over(speech, truth) - natural.rms_db_over(added, [(0, RATE)])
    assert measured == pytest.approx(snr, abs=1e-9)


def test_telephone_band_keeps_speech_band_and_drops_the_rest(natural: ModuleType) -> None:
    t = np.arange(RATE) / RATE
    inside, outside = np.sin(2 * np.pi * 1000 * t), np.sin(2 * np.pi * 5000 * t)
    through = natural.telephone(0.3 * (inside + outside))
    spectrum = np.abs(np.fft.rfft(through))
    assert spectrum[5000] < 1e-3 * spectrum[1000]
    assert spectrum[1000] == pytest.approx(0.3 * RATE / 2, rel=0.05)


def test_distractors_hold_no_speech_and_stand_at_the_speech_level(natural: ModuleType) -> None:
    for name in natural.DISTRACTORS:
        sound = natural.distractor(name, 2.0, np.random.default_rng(1))
        assert natural.rms_db_over(sound, [(0, sound.size)]) == pytest.approx(natural.SPEECH_DBFS)


def test_one_piper_utterance_renders_with_its_truth(natural: ModuleType, tmp_path: Path) -> None:
    pytest.importorskip("piper", reason="piper-tts is not installed (pip install piper-tts)")
    pytest.importorskip("huggingface_hub")
    natural.CACHE = tmp_path
    speech = natural.render("ljspeech", "Okay.")
    truth = natural.utterance_truth(speech)
    assert 0.2 * RATE < speech.size < 2.0 * RATE
    assert truth and truth[-1][1] - truth[0][0] >= 0.7 * speech.size


@pytest.fixture(scope="module")
def training(natural: ModuleType) -> Iterator[ModuleType]:
    sys.path.insert(0, str(ROOT / "benchmarks"))
    found = importlib.util.spec_from_file_location("train_natural", ROOT / "benchmarks" / "train_natural.py")
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    yield module
    sys.path.remove(str(ROOT / "benchmarks"))


def test_training_noise_mixes_sit_at_their_snr_with_noise_of_their_own(
    natural: ModuleType, training: ModuleType
) -> None:
    speech = np.zeros(2 * RATE)
    speech[4000:20000] = 0.1 * np.sin(2 * np.pi * 200 * np.arange(16000) / RATE)
    truth = ((4000, 20000),)
    lay = natural.Layout("ljspeech", 0, 1, speech, truth, ((truth[0], "Hello."),))
    mixes = training.noise_mixes([lay], [-8.0, -2.0])
    assert [m.condition for m in mixes] == ["white -8 dB", "white -2 dB", "pink -8 dB", "pink -2 dB"]
    assert len({m.name for m in mixes}) == 4
    for mix, snr in zip(mixes, [-8, -2, -8, -2], strict=True):
        assert mix.truth == truth and mix.utterances == lay.utterances
        added = mix.samples / 32768.0 - speech
        measured = natural.rms_db_over(speech, truth) - natural.rms_db_over(added, [(0, speech.size)])
        assert measured == pytest.approx(snr, abs=0.05)  # int16 rounding
    # Pink noise puts more of its power under 1 kHz than white noise does.
    low = [np.abs(np.fft.rfft(m.samples / 32768.0 - speech))[:2000] for m in (mixes[0], mixes[2])]
    whole = [np.abs(np.fft.rfft(m.samples / 32768.0 - speech)) for m in (mixes[0], mixes[2])]
    assert (low[1] ** 2).sum() / (whole[1] ** 2).sum() > 3 * (low[0] ** 2).sum() / (whole[0] ** 2).sum()
    # The white mix at -8 dB is not the split's own white noise at another SNR: seeds of their own.
    own = natural.condition_of(
        "white -5 dB",
        speech,
        truth,
        np.random.default_rng([natural.SEEDS["tuning"], 0, 1, natural.CONDITIONS.index("white -5 dB")]),
    )
    assert np.corrcoef(own - speech, mixes[0].samples / 32768.0 - speech)[0, 1] < 0.1


@pytest.mark.parametrize("kind", ["varied", "band", "both"])
def test_training_music_mixes_sit_at_their_level_with_a_piece_of_their_own(
    natural: ModuleType, training: ModuleType, kind: str
) -> None:
    speech = np.zeros(3 * RATE)
    speech[8000:40000] = 0.1 * np.sin(2 * np.pi * 200 * np.arange(32000) / RATE)
    truth = ((8000, 40000),)
    lays = [natural.Layout("ljspeech", 0, g, speech, truth, ((truth[0], "Hello."),)) for g in (0, 1)]
    mixes = training.music_mixes(lays, [-14.0, -6.0], kind)
    assert [m.condition for m in mixes] == ["music -14 dB", "music -6 dB"] * 2
    assert len({m.name for m in mixes}) == 4
    added = [m.samples / 32768.0 - speech for m in mixes]
    for mix, music, level in zip(mixes, added, [-14, -6, -14, -6], strict=True):
        assert mix.truth == truth and mix.utterances == lays[0].utterances
        measured = natural.rms_db_over(music, [(0, speech.size)]) - natural.rms_db_over(speech, truth)
        assert measured == pytest.approx(level, abs=0.05)  # int16 rounding
    # Every mix is a piece of its own, not one piece at other levels.
    for i in range(4):
        for j in range(i):
            assert abs(np.corrcoef(added[i], added[j])[0, 1]) < 0.5
    # The same seeds give the same pieces: the weights are written again byte for byte.
    again = training.music_mixes(lays, [-14.0, -6.0], kind)
    assert all(np.array_equal(a.samples, b.samples) for a, b in zip(mixes, again, strict=True))


def test_varied_music_changes_its_band_from_piece_to_piece(natural: ModuleType) -> None:
    pieces = [natural.varied_music(4.0, np.random.default_rng([5, k])) for k in range(6)]
    assert all(np.isfinite(p).all() and p.std() > 0.01 for p in pieces)
    # Timbre and key differ: where the pieces put their power (centroid of the spectrum) spreads widely.
    centroids = []
    for piece in pieces:
        power = np.abs(np.fft.rfft(piece)) ** 2
        centroids.append(float((np.fft.rfftfreq(piece.size, 1 / RATE) * power).sum() / power.sum()))
    assert max(centroids) > 1.5 * min(centroids)
