"""The cell-by-cell decision fed in blocks: the whole signal's segments for any
chunking and step, from a bounded window of samples."""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from test_tools_frame_decision import harmonic, speech_like, to_pcm

from korvanel_tools.refine import frame_decision as fd
from korvanel_tools.refine import frame_stream
from korvanel_tools.refine.frame_stream import FrameStream, history_cells
from korvanel_tools.refine.presets import get

RATE = 16000
PRESET = get("natural")
assert PRESET.frame_rules is not None
RULES = PRESET.frame_rules


def speech_and_note() -> np.ndarray:
    """Syllables in pauses, a held note, syllables over faint noise: 12 s at 16 kHz."""
    rng = np.random.default_rng(23)
    gap = np.zeros(int(0.6 * RATE))
    note = harmonic(np.full(RATE, 220.0), 0.1) * np.minimum(1.0, np.arange(RATE) / 800)
    speech = [speech_like(seconds, rng) for seconds in (1.2, 2.5, 0.4, 1.8)]
    signal = np.concatenate((gap, speech[0], gap, note, gap, speech[1], gap, speech[2], gap, speech[3], gap))
    signal = np.concatenate((signal, np.zeros(12 * RATE - signal.size)))
    return to_pcm(signal + rng.normal(0, 3e-3, signal.size))


@pytest.fixture(scope="module")
def recording() -> np.ndarray:
    return speech_and_note()


@pytest.mark.parametrize(
    ("blocks", "step"),
    [([160], 4.0), ([7], 0.5), ([4096, 1, 333], 1.0), ([20000], 0.25), ([10**6], 4.0)],
    ids=["20 ms", "7 samples", "uneven", "short steps", "one block"],
)
def test_stream_gives_the_whole_signals_segments(
    recording: np.ndarray, blocks: list[int], step: float
) -> None:
    whole = PRESET.analyse(recording, RATE, recording.size)
    assert len(whole.segments) >= 3
    stream = FrameStream(RULES, PRESET.config, step_seconds=step)
    found, position, index = [], 0, 0
    while position < recording.size:
        size = blocks[index % len(blocks)]
        found += stream.feed(recording[position : position + size])
        position, index = position + size, index + 1
    found += stream.finish()
    assert tuple(found) == whole.segments
    assert stream.detection().segments == whole.segments
    assert stream.detection().do_sad == whole.do_sad


def test_stream_hands_out_segments_within_its_latency_and_keeps_a_bounded_window(
    recording: np.ndarray,
) -> None:
    stream = FrameStream(RULES, PRESET.config, step_seconds=1.0)
    lag = stream.detector.decision_lag  # samples by which the detector hands out a frame
    bound = (history_cells(RULES) + -(-RULES.look_ahead // fd.CELL) + 1 + 125) * fd.CELL + lag + 160
    early: list[tuple[int, int]] = []
    for position in range(0, recording.size, 160):
        arrived = min(position + 160, recording.size)
        early += [(s.detector_end, arrived) for s in stream.feed(recording[position:arrived])]
        assert stream.kept_samples <= bound
    assert early, "no segment was final before the end of the input"
    assert all(end + RULES.look_ahead < arrived <= end + stream.latency + 160 for end, arrived in early)


def test_a_short_stream_is_decided_at_its_end() -> None:
    short = to_pcm(harmonic(np.full(RATE // 2, 150.0), 0.1))
    stream = FrameStream(RULES, PRESET.config)
    assert stream.feed(short) == []
    assert tuple(stream.finish()) == PRESET.analyse(short, RATE, short.size).segments
    with pytest.raises(RuntimeError, match="finished"):
        stream.feed(short)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 3 * frame_stream.KEPT_SLACK), st.floats(0.0, 1.0)), max_size=25))
def test_kept_values_are_those_appended_after_the_last_drop(steps: list[tuple[int, float]]) -> None:
    """Blocks long and short, drops of a part or of all: the buffers reused
    and let go never lose or shift a value."""
    kept, model, first, counter = frame_stream._Kept(np.int64), np.zeros(0, np.int64), 0, 0
    for size, share in steps:
        block = np.arange(counter, counter + size)
        counter += size
        kept.append(block)
        block[:] = -1  # the caller's array is free again once appended
        model = np.concatenate((model, np.arange(counter - size, counter)))
        position = first + int(share * model.size)
        kept.drop_before(position)
        model, first = model[position - first :], max(first, position)
        assert kept.first == first and kept.size == model.size
        np.testing.assert_array_equal(kept.since(first), model)
