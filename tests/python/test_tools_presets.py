"""Presets, explicit settings over them, tone rejection and the level-relative energy threshold."""

from __future__ import annotations

import dataclasses
import json
import subprocess
import wave
from pathlib import Path

import korvanel
import numpy as np
import pytest
import signals
from conftest import COMMAND, EXAMPLE, RATE

import korvanel_tools
from korvanel_tools.refine import presets
from korvanel_tools.refine.level import RelativeThreshold, frame_energies
from korvanel_tools.refine.rejection import ToneRejection, held_pitch, level_spread_db, reject_steady
from korvanel_tools.refine.shaping import Shaping
from korvanel_tools.settings import SadConfig


def example_pcm() -> np.ndarray:
    with wave.open(str(EXAMPLE), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").copy()


def int16(*parts: np.ndarray) -> np.ndarray:
    return np.array(signals.pcm(*parts), dtype=np.int16)


def dithered_sine(seconds: float, frequency: float = 220.0, seed: int = 3) -> np.ndarray:
    """A sine with one LSB of triangular dither, as sox writes it: the exact
    detector calls most of it speech."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    dither = rng.uniform(-0.5, 0.5, t.size) + rng.uniform(-0.5, 0.5, t.size)
    return 3000.0 * np.sin(2 * np.pi * frequency * t) + dither


def spans(detection: korvanel_tools.Detection) -> list[tuple[int, int]]:
    return [(s.detector_start, s.detector_end) for s in detection.segments]


# ---------------------------------------------------------------- resolving presets


def test_presets_are_listed_and_resolve_by_name() -> None:
    assert korvanel_tools.PRESETS == ("exact", "recommended")
    for name in korvanel_tools.PRESETS:
        assert presets.get(name).name == name
    assert presets.resolve() == presets.get("exact")
    assert presets.get("exact").is_exact and not presets.get("recommended").is_exact
    with pytest.raises(ValueError, match=r"exact, recommended.*'fastest'"):
        presets.get("fastest")


@pytest.mark.parametrize(
    ("arguments", "expected"),
    [
        ({"score_threshold": 0.3}, {"score_threshold": 0.3, "relative": True}),
        ({"f0_min": 90, "f0_max": 400}, {"f0_min": 90, "f0_max": 400, "relative": True}),
        # An explicit energy threshold is taken as it is: the relative one is off.
        ({"energy_threshold": 8000.0}, {"energy_threshold": 8000.0, "relative": False}),
        ({"config": SadConfig(score_threshold=0.4)}, {"score_threshold": 0.4, "relative": True}),
        # Single settings go over a whole config.
        (
            {"config": SadConfig(score_threshold=0.4, f0_min=80), "score_threshold": 0.2},
            {"score_threshold": 0.2, "f0_min": 80, "relative": True},
        ),
    ],
    ids=["score", "f0-range", "energy", "config", "config-then-field"],
)
def test_explicit_settings_override_the_presets(
    arguments: dict[str, object], expected: dict[str, object]
) -> None:
    base = presets.get("recommended")
    resolved = presets.resolve("recommended", **arguments)  # type: ignore[arg-type]
    wanted = dict(expected)
    relative = wanted.pop("relative")
    assert (resolved.relative_threshold is not None) is relative
    config = dataclasses.replace(base.config, **{k: v for k, v in wanted.items()})  # type: ignore[arg-type]
    if "config" in arguments and isinstance(arguments["config"], SadConfig):
        config = dataclasses.replace(arguments["config"], **wanted)  # type: ignore[arg-type]
    assert resolved.config == config
    # What the settings do not name stays the preset's.
    assert resolved.tone_rejection == base.tone_rejection
    assert resolved.shaping == base.shaping and resolved.onset_delay == base.onset_delay
    assert presets.resolve("recommended", shaping=Shaping(pad_end=0.3)).shaping == Shaping(pad_end=0.3)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: presets.resolve("exact", f0_min=0), "f0_min"),
        (lambda: presets.resolve("exact", score_threshold=-1.0), "score_threshold"),
        (lambda: presets.resolve("exact", energy_threshold=0.0), "energy_threshold"),
        (lambda: RelativeThreshold(below_db=-3.0), "below_db"),
        (lambda: RelativeThreshold(percentile=101.0), "percentile"),
        (lambda: RelativeThreshold(lowest=0.0), "lowest"),
        (lambda: ToneRejection(max_held_share=1.0), "max_held_share"),
        (lambda: ToneRejection(min_pairs=0), "min_pairs"),
        (lambda: ToneRejection(min_level_spread_db=-1.0), "min_level_spread_db"),
        (lambda: presets.Preset("odd", onset_delay=-0.1), "onset_delay"),
    ],
    ids=lambda value: value if isinstance(value, str) else "",
)
def test_invalid_settings_are_refused_by_name(call: object, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        call()  # type: ignore[operator]


# ---------------------------------------------------------------- exact


@pytest.mark.parametrize(
    "samples",
    [
        pytest.param(example_pcm(), id="espeak"),
        pytest.param(
            int16(signals.silence(0.4), signals.syllables(6), signals.noise(1.0, 40.0)), id="syllables"
        ),
        pytest.param(
            int16(signals.silence(0.5), dithered_sine(3.0), signals.silence(0.5)), id="dithered-tone"
        ),
        pytest.param(int16(signals.silence(1.5)), id="silence"),
    ],
)
def test_exact_preset_is_do_sad_bit_for_bit(samples: np.ndarray, tmp_path: Path) -> None:
    expected = korvanel.do_sad(samples, samples.size)
    plain = korvanel_tools.detect(samples, RATE)
    for detection in (
        korvanel_tools.detect(samples, RATE, preset="exact"),
        korvanel_tools.detect(samples, RATE, preset=presets.get("exact")),
        korvanel_tools.detect(samples, RATE, preset="exact", config=SadConfig()),
    ):
        assert list(detection.do_sad) == expected
        assert detection.segments == plain.segments
        assert detection.frames is not None and plain.frames is not None
        assert np.array_equal(detection.frames.score, plain.frames.score)
    path = tmp_path / "input.wav"
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(RATE)
        wav.writeframes(samples.astype("<i2").tobytes())
    from_file = korvanel_tools.detect_file(path, preset="exact")
    assert list(from_file.do_sad) == expected and from_file.segments == plain.segments


# ---------------------------------------------------------------- tone rejection


def test_tone_rejection_drops_a_tone_and_keeps_voiced_speech() -> None:
    tone = int16(signals.silence(0.5), dithered_sine(3.0), signals.silence(0.5))
    voiced = int16(signals.silence(0.5), signals.syllables(8), signals.silence(0.5))
    tone_found = korvanel_tools.detect(tone, RATE)
    voiced_found = korvanel_tools.detect(voiced, RATE)
    assert tone_found.segments and voiced_found.segments  # the exact detector calls both speech
    assert tone_found.frames is not None and voiced_found.frames is not None
    for segment in tone_found.segments:  # a tone's level holds still
        assert level_spread_db(tone_found.frames, segment.detector_start, segment.detector_end) < 0.5
    for segment in voiced_found.segments:  # syllables rise and fall, their pitch moves
        assert level_spread_db(voiced_found.frames, segment.detector_start, segment.detector_end) > 3.0
        share, pairs = held_pitch(voiced_found.frames, segment.detector_start, segment.detector_end)
        assert pairs >= 10 and share < 0.2
    assert reject_steady(tone_found, ToneRejection()) == ()
    assert reject_steady(voiced_found, ToneRejection()) == voiced_found.segments
    # Through the preset: the tone is gone, the speech is still there.
    assert korvanel_tools.detect(tone, RATE, preset="recommended").segments == ()
    assert korvanel_tools.detect(tone, RATE, preset="recommended").do_sad == (0,)
    assert korvanel_tools.detect(voiced, RATE, preset="recommended").segments
    with pytest.raises(ValueError, match="frame trace"):
        reject_steady(dataclasses.replace(tone_found, frames=None), ToneRejection())


# ---------------------------------------------------------------- level


def test_reference_energies_match_the_detectors_own() -> None:
    samples = example_pcm()
    traced = korvanel_tools.detect(samples, RATE).frames
    assert traced is not None
    estimated = frame_energies(samples, 128)
    measured = traced.energy[: estimated.size]
    assert estimated.size == np.count_nonzero(traced.start + 2048 < samples.size)
    assert np.allclose(estimated, measured, rtol=1e-10, atol=1e-6)
    assert frame_energies(samples[:2048], 128).size == 0


def test_relative_threshold_follows_the_level_and_never_exceeds_the_configured() -> None:
    samples = example_pcm()
    rule = RelativeThreshold()
    normal = rule.threshold(samples, 5500.0)
    quiet = rule.threshold(np.rint(samples * 0.01).astype(np.int16), 5500.0)
    assert normal == 5500.0  # normal speech: the shipped threshold
    assert 0.005 < quiet / 5500.0 < 0.02
    assert rule.threshold(np.zeros(40000, dtype=np.int16), 5500.0) == rule.lowest
    assert rule.threshold(np.zeros(100, dtype=np.int16), 5500.0) == 5500.0


def test_a_copy_40_db_quieter_gives_the_same_segments() -> None:
    samples = example_pcm()
    quiet = np.rint(samples * 0.01).astype(np.int16)
    loud_found = korvanel_tools.detect(samples, RATE, preset="recommended")
    quiet_found = korvanel_tools.detect(quiet, RATE, preset="recommended")
    # The same segments, to the sample: the threshold follows the level, and the harmonic
    # scores are ratios of the spectrum, which rounding to 16 bits at -40 dB barely moves.
    assert spans(quiet_found) == spans(loud_found) and loud_found.segments
    # The exact detector loses most of it.
    exact_quiet = korvanel_tools.detect(quiet, RATE)
    covered = sum(e - s for s, e in spans(exact_quiet))
    assert covered < 0.5 * sum(e - s for s, e in spans(korvanel_tools.detect(samples, RATE)))


# ---------------------------------------------------------------- the command


def run(*args: str | Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(COMMAND), *map(str, args)], capture_output=True, text=True, timeout=300, check=False
    )


def test_command_takes_a_preset_and_settings_and_reports_them() -> None:
    options = ("--preset", "recommended", "--score-threshold", "0.3", "--pad-end", "0.2", "-f", "json")
    result = run(*options, EXAMPLE)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    settings = report["settings"]
    assert settings["preset"] == "recommended" and settings["score_threshold"] == 0.3
    assert settings["pad_end"] == 0.2 and settings["tone_rejection"] is not None
    expected = korvanel_tools.detect_file(
        EXAMPLE,
        preset=presets.resolve(
            "recommended",
            score_threshold=0.3,
            shaping=dataclasses.replace(presets.get("recommended").shaping, pad_end=0.2),
        ),
    )
    assert [s["start"] for s in report["segments"]] == [s.start for s in expected.segments]
    exact = json.loads(run("-f", "json", EXAMPLE).stdout)
    assert exact["settings"] == presets.get("exact").to_dict()
    assert exact["do_sad"] == korvanel.do_sad(example_pcm(), example_pcm().size)


SHAPING_OPTIONS = {"pad_start": 0.05, "merge_gap": 0.3, "min_speech": 0.2, "max_segment": 5.0}


@pytest.mark.parametrize("preset", ["exact", "recommended"])
@pytest.mark.parametrize("from_stdin", [False, True], ids=["file", "stdin"])
def test_json_report_records_the_commands_own_shaping_options(preset: str, from_stdin: bool) -> None:
    options = [f"--{name.replace('_', '-')}={value}" for name, value in SHAPING_OPTIONS.items()]
    command = [str(COMMAND), "--preset", preset, *options, "-f", "json", "-" if from_stdin else str(EXAMPLE)]
    with open(EXAMPLE, "rb") as stdin:
        result = subprocess.run(
            command, stdin=stdin, capture_output=True, text=True, timeout=300, check=False
        )
    assert result.returncode == 0, result.stderr
    settings = json.loads(result.stdout)["settings"]
    shaping = dataclasses.replace(presets.get(preset).shaping, **SHAPING_OPTIONS)  # type: ignore[arg-type]
    # The options given, and what the preset shapes besides (its end padding).
    assert settings == presets.resolve(preset, shaping=shaping).to_dict()
    assert {name: settings[name] for name in SHAPING_OPTIONS} == SHAPING_OPTIONS
    assert settings["pad_end"] == presets.get(preset).shaping.pad_end


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (("--f0-min", "0"), "--f0-min"),
        (("--energy-threshold", "-5"), "--energy-threshold"),
        (("--preset", "fastest"), "--preset"),
    ],
)
def test_command_refuses_invalid_settings(arguments: tuple[str, ...], message: str) -> None:
    result = run(*arguments, EXAMPLE)
    assert result.returncode == 2
    assert message in result.stderr


def test_a_held_note_is_rejected_by_its_pitch() -> None:
    # Harmonic notes with decaying envelopes: the level moves, the pitch holds within each note.
    decay = np.exp(-np.arange(8000) / 4000.0)
    notes = [signals.steady_tone(0.5, f0=f0) * decay for f0 in (220.0, 247.0, 277.0, 294.0, 330.0, 294.0)]
    melody = int16(signals.silence(0.5), *notes, signals.silence(0.5))
    found = korvanel_tools.detect(melody, RATE)
    assert found.frames is not None
    assert found.segments  # the exact detector calls it speech
    held = [held_pitch(found.frames, s.detector_start, s.detector_end) for s in found.segments]
    assert all(share > 0.6 and pairs >= 10 for share, pairs in held)
    assert reject_steady(found, ToneRejection()) == ()


def test_a_stream_takes_the_presets_detector_settings() -> None:
    samples = example_pcm()
    tuned = presets.get("recommended").config
    with korvanel_tools.Stream(preset="recommended") as stream:
        for block in np.array_split(samples, 7):
            stream.feed(block)
    assert stream.config == tuned
    assert stream.segments == korvanel_tools.detect(samples, RATE, config=tuned).segments
    explicit = korvanel_tools.Stream(preset="recommended", config=SadConfig(score_threshold=0.2))
    assert explicit.config == SadConfig(score_threshold=0.2)
