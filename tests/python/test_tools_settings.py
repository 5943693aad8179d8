"""Detector settings: validation by the core's rules, the shipped defaults
bit-identical to do_sad, tuned settings reaching the detector, and the
lock-free detection call in parallel threads."""

from __future__ import annotations

import dataclasses
import pickle
from concurrent.futures import ThreadPoolExecutor

import korvanel
import numpy as np
import pytest
import signals

import korvanel_tools
from korvanel_tools import _native
from korvanel_tools.settings import SadConfig

SIGNALS = {
    "syllables": signals.pcm(signals.silence(0.3), signals.syllables(8), signals.silence(0.5)),
    "speech_then_noise": signals.pcm(signals.syllables(5), signals.noise(1.5, 9000.0), signals.silence(0.2)),
    "steady_tone": signals.pcm(signals.silence(0.2), signals.steady_tone(2.0), signals.silence(0.2)),
    "quiet_speech": signals.pcm(signals.syllables(6, amplitude=12.0), signals.silence(0.4)),
    "short": signals.two_syllables(),
}


@pytest.mark.parametrize(
    ("changes", "field", "allowed"),
    [
        ({"energy_threshold": 0.0}, "energy_threshold", "greater than 0"),
        ({"energy_threshold": float("inf")}, "energy_threshold", "finite"),
        ({"energy_threshold": float("nan")}, "energy_threshold", "finite"),
        ({"score_threshold": -0.1}, "score_threshold", "at least 0"),
        ({"f0_min": 0}, "f0_min", "from 1 to 3999"),
        ({"f0_max": 75}, "f0_max", "from 76 to 4000"),
        ({"f0_max": 2**80}, "f0_max", "from 76 to 4000"),
        ({"f0_step": 4}, "f0_step", "from 5 to 480"),
        ({"f0_min": 100, "f0_max": 300, "f0_step": 0}, "f0_step", "from 3 to 200"),
    ],
)
def test_refused_settings_name_the_field_and_range(
    changes: dict[str, float], field: str, allowed: str
) -> None:
    with pytest.raises(ValueError, match=rf"^{field} must be .*{allowed}.*, got ") as raised:
        SadConfig(**changes)  # type: ignore[arg-type]
    assert str(raised.value).endswith(f", got {changes[field]!r}")


@pytest.mark.parametrize(
    ("changes", "field"),
    [
        ({"f0_min": 75.0}, "f0_min"),
        ({"f0_step": True}, "f0_step"),
        ({"energy_threshold": "5500"}, "energy_threshold"),
    ],
)
def test_wrong_types_are_type_errors(changes: dict[str, object], field: str) -> None:
    with pytest.raises(TypeError, match=field):
        SadConfig(**changes)  # type: ignore[arg-type]


def test_settings_are_values() -> None:
    tuned = SadConfig(energy_threshold=np.float32(800), f0_min=np.int64(60), f0_max=540)  # type: ignore[arg-type]
    assert tuned == SadConfig(energy_threshold=800.0, f0_min=60, f0_max=540)
    assert type(tuned.energy_threshold) is float and type(tuned.f0_min) is int
    assert pickle.loads(pickle.dumps(tuned)) == tuned
    assert tuned.to_dict() == {
        "energy_threshold": 800.0,
        "score_threshold": 0.27,
        "f0_min": 60,
        "f0_max": 540,
        "f0_step": 5,
    }
    with pytest.raises(dataclasses.FrozenInstanceError):
        tuned.f0_min = 70  # type: ignore[misc]
    native = SadConfig().native()
    assert (native.sample_rate, native.half_size, native.hop) == (16000, 1024, 128)


@pytest.mark.parametrize("name", SIGNALS)
def test_shipped_settings_give_do_sad(name: str) -> None:
    samples = np.array(SIGNALS[name], dtype=np.int16)
    expected = korvanel.do_sad(samples, samples.size)
    for config in (None, SadConfig()):
        detection = korvanel_tools.detect(samples, 16000, config=config)
        assert list(detection.do_sad) == expected
    segments, trace = _native.run_detection(samples, samples.size)
    owned, owned_trace = _native.detect(samples, samples.size, SadConfig().native(), True)
    assert (owned.starts, owned.ends, owned.levels) == (segments.starts, segments.ends, segments.levels)
    assert (owned_trace.energies, owned_trace.scores, owned_trace.f0s) == (
        trace.energies,
        trace.scores,
        trace.f0s,
    )
    assert _native.detect(samples, samples.size, SadConfig().native(), False)[1].starts == []


def test_tuned_settings_reach_the_detector() -> None:
    quiet = np.array(SIGNALS["quiet_speech"], dtype=np.int16)
    assert korvanel_tools.detect(quiet, 16000).do_sad == (0,)
    assert korvanel_tools.detect(quiet, 16000, config=SadConfig(energy_threshold=1000.0)).speech_found
    speech = np.array(SIGNALS["syllables"], dtype=np.int16)
    assert not korvanel_tools.detect(speech, 16000, config=SadConfig(score_threshold=40.0)).speech_found


def test_detect_refuses_a_limit_beyond_the_samples() -> None:
    with pytest.raises(ValueError, match="exceeds the number of samples"):
        _native.detect(np.zeros(100, np.int16), 101, SadConfig().native(), False)
    with pytest.raises(TypeError, match="16-bit"):
        _native.detect(np.zeros(100, np.float32), 100, SadConfig().native(), False)


def test_parallel_threads_match_sequential_runs() -> None:
    configs = [SadConfig(), SadConfig(energy_threshold=300.0), SadConfig(f0_min=90, f0_max=400, f0_step=4)]
    jobs = [
        (np.array(SIGNALS[name], dtype=np.int16), configs[i % len(configs)]) for i, name in enumerate(SIGNALS)
    ] * 2

    def run(job: tuple[np.ndarray, SadConfig]) -> tuple[tuple[int, ...], list[float]]:
        samples, config = job
        segments, _ = _native.detect(samples, samples.size, config.native(), False)
        return tuple(_native.reduce_segments(segments)), segments.levels

    sequential = [run(job) for job in jobs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(run, jobs)) == sequential
