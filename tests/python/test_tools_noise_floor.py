"""The noise floor gate: cutting segments where the level sinks to the noise floor."""

from __future__ import annotations

import dataclasses
import wave

import numpy as np
import pytest
import signals
from conftest import EXAMPLE, RATE

import korvanel_tools
from korvanel_tools.refine import presets
from korvanel_tools.refine.noise_floor import NoiseFloorGate, above_floor, gate
from korvanel_tools.results import HOP, FrameTrace, detector_segment

RECOMMENDED = presets.get("recommended")
UNGATED = dataclasses.replace(RECOMMENDED, noise_floor=None)


def example_pcm() -> np.ndarray:
    with wave.open(str(EXAMPLE), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").astype(np.float64)


def trace(energies: np.ndarray) -> FrameTrace:
    """A frame trace with these energies, every frame measured."""
    count = energies.size
    return FrameTrace(
        start=(np.arange(count) * HOP).astype(np.int32),
        energy=energies.astype(np.float64),
        voiced=np.zeros(count, dtype=np.bool_),
        score=np.zeros(count),
        f0=np.zeros(count),
    )


def signal_end(frames: FrameTrace) -> int:
    return int(frames.start[-1]) + 4096  # past every frame's end


def levels(*stretches: tuple[int, float]) -> np.ndarray:
    """Frame energies: (frame count, energy) stretches one after another, with a
    ripple of 1 % so that the floor is noise-like rather than constant."""
    energies = np.concatenate([np.full(count, energy) for count, energy in stretches])
    ripple = 1.0 + 0.01 * np.sin(np.arange(energies.size) * 0.7)
    return energies * ripple


NOISE, SPEECH = 100.0, 300.0


@pytest.mark.parametrize(
    ("energies", "expected_below"),
    [
        # Speech, a pause of 2 s (250 frames) at the noise level, speech: the pause is below
        # the floor but for half an edge window (9 frames) at either end of it.
        (levels((150, SPEECH), (250, NOISE), (150, SPEECH)), [(159, 391)]),
        # The pause is 0.3 s (40 frames) long, shorter than min_pause: nothing is below.
        (levels((250, SPEECH), (40, NOISE), (250, SPEECH), (60, NOISE)), []),
        # Digital silence between the speech: no floor to measure against.
        (np.concatenate([np.zeros(200), levels((200, SPEECH)), np.zeros(200)]), []),
        # A level that keeps falling has no plateau of noise: no floor either.
        (np.geomspace(1e4, 1e2, 600), []),
    ],
    ids=["pause-under-noise", "short-pause", "digital-silence", "no-plateau"],
)
def test_frames_above_the_floor(energies: np.ndarray, expected_below: list[tuple[int, int]]) -> None:
    frames = trace(energies)
    above = above_floor(frames, signal_end(frames), NoiseFloorGate())
    expected = np.ones(energies.size, dtype=np.bool_)
    for first, last in expected_below:
        expected[first:last] = False
    # A bound of a stretch below the floor may move by a frame where the averages cross it.
    assert np.count_nonzero(above != expected) <= 2 * len(expected_below)


def test_unmeasured_frames_count_for_nothing() -> None:
    energies = levels((150, SPEECH), (250, NOISE), (150, SPEECH))
    frames = trace(np.concatenate([energies, np.zeros(30)]))  # the trace's last frames reach past the end
    end = int(frames.start[energies.size - 1]) + 2049
    with_tail = above_floor(frames, end, NoiseFloorGate())
    alone = above_floor(trace(energies), signal_end(trace(energies)), NoiseFloorGate())
    assert np.array_equal(with_tail[: energies.size], alone)


def test_do_sad_leaves_out_the_segments_wholly_at_the_floor() -> None:
    # Speech for 2 s, noise for 3 s: a segment in each, as chatter would make the detector find.
    frames = trace(levels((250, SPEECH), (375, NOISE)))
    end = signal_end(frames)
    speech = detector_segment(3000, 28000, 5000.0, RATE, end)
    chatter = detector_segment(45000, 70000, 1000.0, RATE, end)
    found = korvanel_tools.Detection(RATE, end, (speech, chatter), (3000, 70000, 3000), frames)
    refined = presets.refine(found, presets.Preset("gated", noise_floor=NoiseFloorGate()))
    assert refined.segments == (speech,)
    assert refined.do_sad == (3000, 28000, 5000)
    assert refined.frames is frames


def crowd_mix(snr_db: float) -> tuple[np.ndarray, list[tuple[int, int]]]:
    """Four sentences of syllables with pauses of 1.5 s, under a crowd of twelve
    talkers (syllables at other pitches and paces, without pauses) at snr_db."""
    pause = signals.silence(1.5)
    parts, truth, position = [pause], [], pause.size
    for sentence in range(4):
        voiced = signals.syllables(8, f0_mean=120.0 + 20 * sentence)
        parts += [voiced, pause]
        truth.append((position, position + voiced.size))
        position += voiced.size + pause.size
    speech = np.concatenate(parts)
    crowd = np.zeros(speech.size)
    for talker in range(12):
        rng = np.random.default_rng(talker)
        chatter = np.concatenate(
            [
                signals.syllables(
                    10,
                    seconds=float(rng.uniform(0.15, 0.35)),
                    gap=float(rng.uniform(0.03, 0.1)),
                    f0_mean=float(rng.uniform(100, 240)),
                )
                for _ in range(8)
            ]
        )
        crowd += np.roll(np.resize(chatter, speech.size), int(rng.integers(speech.size)))
    active = np.concatenate([speech[a:b] for a, b in truth])
    scale = np.sqrt(np.mean(active**2) / np.mean(crowd**2) / 10 ** (snr_db / 10))
    return np.clip(np.rint(speech + crowd * scale), -32768, 32767).astype(np.int16), truth


def covered(segments: tuple[korvanel_tools.Segment, ...], intervals: list[tuple[int, int]]) -> float:
    """The share of the intervals' samples that the segments cover."""
    overlap = sum(
        max(0, min(end, s.detector_end) - max(start, s.detector_start))
        for start, end in intervals
        for s in segments
    )
    return overlap / sum(end - start for start, end in intervals)


@pytest.mark.parametrize("snr_db", [20.0, 0.0])
def test_the_gate_cuts_the_pauses_that_chatter_holds_open(snr_db: float) -> None:
    samples, truth = crowd_mix(snr_db)
    pauses = [(truth[i][1], truth[i + 1][0]) for i in range(len(truth) - 1)]
    ungated = korvanel_tools.detect(samples, RATE, preset=UNGATED)
    gated = korvanel_tools.detect(samples, RATE, preset=RECOMMENDED)
    # The chatter is voiced enough to hold one segment open across every pause ...
    assert covered(ungated.segments, pauses) > 0.95
    # ... which the gate cuts in every pause, keeping the speech.
    assert all(covered(gated.segments, [pause]) < 0.6 for pause in pauses)
    assert covered(gated.segments, truth) > 0.95
    # Every part lies within a segment the detector found; do_sad is the detector's, since
    # the gate kept a part of its one segment.
    assert gated.do_sad == ungated.do_sad
    assert gated.frames is not None
    parts = gate(dataclasses.replace(gated, segments=ungated.segments), RECOMMENDED.noise_floor)
    assert all(
        any(o.detector_start <= p.detector_start < p.detector_end <= o.detector_end for o in ungated.segments)
        for p in parts
    )


@pytest.mark.parametrize(
    "samples",
    [
        pytest.param(np.rint(example_pcm()).astype(np.int16), id="clean"),
        pytest.param(
            np.rint(example_pcm() + signals.noise(example_pcm().size / RATE, 300.0)).astype(np.int16),
            id="steady-noise",
        ),
        pytest.param(
            np.rint(np.tile(example_pcm()[24000:63000], 6)).astype(np.int16), id="speech-without-pauses"
        ),
    ],
)
def test_speech_above_the_floor_keeps_its_segments_to_the_sample(samples: np.ndarray) -> None:
    gated = korvanel_tools.detect(samples, RATE, preset=RECOMMENDED)
    ungated = korvanel_tools.detect(samples, RATE, preset=UNGATED)
    assert gated.segments and gated.segments == ungated.segments
    assert gated.do_sad == ungated.do_sad


def test_the_gate_needs_the_frame_trace() -> None:
    found = korvanel_tools.detect(np.rint(example_pcm()).astype(np.int16), RATE)
    with pytest.raises(ValueError, match="frame trace"):
        gate(dataclasses.replace(found, frames=None), NoiseFloorGate())


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"window": 0.0}, "window"),
        ({"percentile": 101.0}, "percentile"),
        ({"above_db": -1.0}, "above_db"),
        ({"plateau_percentile": 20.0}, "plateau_percentile"),
        ({"max_spread_db": float("nan")}, "max_spread_db"),
        ({"min_pause": True}, "min_pause"),
        ({"edge_window": 1.0}, "edge_window"),
    ],
    ids=lambda value: value if isinstance(value, str) else "",
)
def test_invalid_gate_settings_are_refused_by_name(fields: dict[str, float], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        NoiseFloorGate(**fields)
