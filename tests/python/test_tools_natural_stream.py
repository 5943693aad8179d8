"""The cell-by-cell preset live: Stream, ChannelStreams, feed_streams and
detect_file give exactly detect(..., preset="natural")'s segments, do_sad and
frames at every rate and chunking, each segment within the stream's latency,
a file read in blocks."""

from __future__ import annotations

import tracemalloc
from concurrent.futures import ThreadPoolExecutor
from functools import cache
from itertools import cycle
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from test_tools_cli import write_wav
from test_tools_frame_stream import speech_and_note
from test_tools_stream import FRAME_FIELDS, assert_same_frames, at_rate, needs_soxr

import korvanel_tools
from korvanel_tools import ChannelStreams, Stream, feed_streams
from korvanel_tools.results import Detection, Segment

RATE = 16000
RATES = [8000, RATE, 22050, 44100, 48000]


@cache
def signal_at(rate: int) -> np.ndarray:
    """The speech-and-note recording as a signal at rate (floats, -1..1, but at 16 kHz int16)."""
    return at_rate(speech_and_note(), rate)


@cache
def whole_at(rate: int) -> Detection:
    found = korvanel_tools.detect(signal_at(rate), rate, preset="natural")
    assert len(found.segments) >= 3  # the preset has something to decide
    return found


def fed(stream: Stream | ChannelStreams, samples: np.ndarray, sizes: list[int]) -> list[Segment]:
    found: list[Segment] = []
    at = 0
    for size in cycle(sizes):
        if at >= samples.shape[0]:
            break
        found += stream.feed(samples[at : at + size])
        at += size
    return found + stream.finish()


# Blocks of single samples up to many seconds, a few hundred on average (the
# feeds of tiny blocks alone would cost seconds at 48 kHz).
chunkings = st.lists(st.one_of(st.integers(1, 300), st.integers(300, 60000)), min_size=1, max_size=8).map(
    lambda sizes: sizes if sum(sizes) >= 400 * len(sizes) else [*sizes, 400 * len(sizes)]
)
steps = st.sampled_from([0.05, 0.5, 0.5, 3.0])


@needs_soxr
@pytest.mark.parametrize("rate", RATES)
@settings(max_examples=6, deadline=None)
@given(sizes=chunkings, step=steps, keep_frames=st.booleans())
def test_a_stream_gives_detects_segments_at_every_rate(
    rate: int, sizes: list[int], step: float, keep_frames: bool
) -> None:
    whole = whole_at(rate)
    stream = Stream(rate, preset="natural", keep_frames=keep_frames, step_seconds=step)
    found = fed(stream, signal_at(rate), sizes)
    assert tuple(found) == whole.segments == stream.segments
    assert stream.do_sad == whole.do_sad
    detection = stream.detection()
    assert detection.num_samples == whole.num_samples
    if keep_frames:
        assert whole.frames is not None and detection.frames is not None
        for name in FRAME_FIELDS:
            np.testing.assert_array_equal(getattr(detection.frames, name), getattr(whole.frames, name))
    else:
        assert detection.frames is None


@needs_soxr
@pytest.mark.parametrize("rate", [RATE, 44100])
def test_frames_handed_out_live_are_detects_trace(rate: int) -> None:
    stream = Stream(rate, preset="natural", live_frames=True)
    samples = signal_at(rate)
    taken = []
    for at in range(0, samples.size, 4410):
        stream.feed(samples[at : at + 4410])
        taken.append(stream.take_frames())
    stream.finish()
    taken.append(stream.take_frames())
    frames = whole_at(rate).frames
    assert frames is not None
    assert_same_frames(frames, taken)


def test_segments_come_within_the_latency() -> None:
    samples = signal_at(RATE)
    stream = Stream(preset="natural")
    given: list[tuple[int, int]] = []
    for at in range(0, samples.size, 320):
        given += [(s.detector_end, at + 320) for s in stream.feed(samples[at : at + 320])]
    stream.finish()
    assert given, "no segment was final before the input ended"
    assert all(end < arrived <= end + stream.latency + 320 for end, arrived in given)
    assert stream.latency < 3.3 * RATE  # as the documents state it


def stereo(rate: int) -> np.ndarray:
    """The recording on channel 2, on channel 1 reversed and quieter."""
    samples = signal_at(rate).astype(np.float64) / (32768.0 if rate == RATE else 1.0)
    return np.stack((samples[::-1] * 0.3, samples), axis=1)


@needs_soxr
@pytest.mark.parametrize("rate", [RATE, 22050])
def test_channels_are_detected_as_detect_detects_them(rate: int) -> None:
    both = stereo(rate)
    one = Stream(rate, preset="natural", channel=2)
    assert (
        tuple(fed(one, both, [999]))
        == korvanel_tools.detect(both, rate, preset="natural", channel=2).segments
    )
    each = ChannelStreams(2, rate, preset="natural", step_seconds=1.0)
    fed(each, both, [4096, 17])
    expected = korvanel_tools.detect(both, rate, preset="natural", channel="each")
    assert each.detection().segments == expected.segments
    assert each.detection().do_sad == expected.do_sad


@needs_soxr
def test_a_group_with_cell_deciding_streams_gives_what_each_alone_gives() -> None:
    made = [(RATE, "natural"), (RATE, "exact"), (48000, "natural"), (8000, "exact")]
    streams = [Stream(rate, preset=preset) for rate, preset in made]
    alone = [Stream(rate, preset=preset) for rate, preset in made]
    inputs = [signal_at(rate) for rate, _ in made]
    grouped: list[list[Segment]] = [[] for _ in made]
    for block in range(0, 12):  # a second a block, a little over the 12 s
        pieces = [
            samples[block * rate : (block + 1) * rate]
            for (rate, _), samples in zip(made, inputs, strict=True)
        ]
        for mine, new in zip(grouped, feed_streams(streams, pieces), strict=True):
            mine += new
    for mine, stream in zip(grouped, streams, strict=True):
        mine += stream.finish()
    for mine, stream, samples in zip(grouped, alone, inputs, strict=True):
        assert mine == fed(stream, samples, [RATE])
    assert grouped[0] and tuple(grouped[0]) == whole_at(RATE).segments


def test_streams_in_threads_match_one_at_a_time() -> None:
    inputs = [np.roll(signal_at(RATE), 3001 * i) for i in range(4)]

    def run(i: int) -> tuple[Segment, ...]:
        stream = Stream(preset="natural")
        fed(stream, inputs[i], [160 + 37 * i, 16000])
        return stream.segments

    sequential = [run(i) for i in range(4)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        assert list(pool.map(run, range(4))) == sequential


@pytest.mark.parametrize("length", [0, 5, 4000, 15999, 16000, 20000])
def test_short_signals_are_decided_as_detect_decides_them(length: int) -> None:
    """Shorter than the look-ahead, the first second, the speech reference's reach ahead."""
    samples = signal_at(RATE)[RATE : RATE + length]
    stream = Stream(preset="natural")
    found = stream.feed(samples) + stream.finish()
    whole = korvanel_tools.detect(samples, RATE, preset="natural")
    assert tuple(found) == whole.segments
    assert stream.do_sad == whole.do_sad
    with pytest.raises(RuntimeError, match="finished"):
        stream.feed(samples)


def test_one_stream_fed_by_threads_takes_each_block_whole() -> None:
    """The blocks' order is the threads', so the segments are not detect's:
    every sample counts once and the segments stay in time order."""
    stream = Stream(22050, preset="natural", step_seconds=0.25)
    blocks = np.array_split(signal_at(22050), 48)
    with ThreadPoolExecutor(max_workers=4) as pool:
        given = [s for new in pool.map(stream.feed, blocks) for s in new]
    given += stream.finish()
    assert stream.num_samples == signal_at(22050).size
    starts = [s.detector_start for s in stream.segments]
    assert starts == sorted(starts) and sorted(given, key=lambda s: s.detector_start) == list(stream.segments)


def test_a_step_belongs_to_cell_deciding_presets() -> None:
    with pytest.raises(ValueError, match="step_seconds applies to a preset that decides cell by cell"):
        Stream(preset="exact", step_seconds=1.0)
    with pytest.raises(ValueError, match="step_seconds must be a positive number"):
        Stream(preset="natural", step_seconds=0)


def test_a_file_is_detected_in_blocks_as_detect_detects_it(tmp_path: Path) -> None:
    pcm = signal_at(RATE)
    path = write_wav(tmp_path / "speech.wav", pcm, RATE)
    told: list[Segment] = []
    found = korvanel_tools.detect_file(path, preset="natural", keep_frames=True, on_segment=told.append)
    whole = whole_at(RATE)
    assert found.segments == whole.segments == tuple(told)
    assert found.do_sad == whole.do_sad
    assert whole.frames is not None and found.frames is not None
    assert_same_frames(whole.frames, [found.frames])


def peak_memory_of_detecting(path: Path) -> int:
    tracemalloc.start()
    try:
        korvanel_tools.detect_file(path, preset="natural")
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_a_long_file_is_not_held_whole(tmp_path: Path) -> None:
    """Eight minutes take the memory of four (what grows is the segments):
    held whole, the 4 minutes more would add 7.7 MB of samples alone. The
    decision of a step works in about 8 MB, whatever the length."""
    peaks = [
        peak_memory_of_detecting(
            write_wav(tmp_path / f"{minutes}.wav", np.resize(signal_at(RATE), minutes * 60 * RATE), RATE)
        )
        for minutes in (4, 8)
    ]
    assert peaks[1] < peaks[0] + 500_000
