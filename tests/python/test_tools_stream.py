"""korvanel_tools.Stream: live audio in blocks of any size gives exactly the
whole-signal segments, frames and do_sad's result; the first-second rule;
inputs read in place; threads, one stream shared by many among them; copies
refused; the context manager; the tentative onset."""

from __future__ import annotations

import array
import copy
import importlib
import importlib.util
import json
import os
import pickle
import subprocess
import sys
import textwrap
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from itertools import cycle
from pathlib import Path

import korvanel
import numpy as np
import pytest
import signals
from conftest import RATE
from hypothesis import event, given, settings
from hypothesis import strategies as st

import korvanel_tools
from korvanel_tools import SadConfig, Stream, _native


def as_pcm(*parts: np.ndarray) -> np.ndarray:
    return np.array(signals.pcm(*parts), dtype=np.int16)


SPEECH = as_pcm(signals.silence(0.3), signals.syllables(10), signals.silence(0.6), signals.syllables(4))
PART_MAKERS = {
    "syllables": lambda seconds, gain: signals.syllables(
        max(1, round(seconds / 0.38)), amplitude=6000.0 * gain
    ),
    "silence": lambda seconds, gain: signals.silence(seconds),
    "noise": lambda seconds, gain: signals.noise(seconds, 9000.0 * gain),
    "tone": lambda seconds, gain: signals.steady_tone(seconds, amplitude=6000.0 * gain),
    "pause_near_merge": lambda seconds, gain: signals.silence((3400 + seconds * 1000) / RATE),
}

parts = st.tuples(
    st.sampled_from(sorted(PART_MAKERS)),
    st.floats(0.05, 1.2),
    st.sampled_from([0.02, 0.3, 1.0, 1.0, 12.0]),  # quiet, normal, clipped
)


@st.composite
def signals_and_chunkings(draw: st.DrawFn) -> tuple[np.ndarray, list[int]]:
    chosen = draw(st.lists(parts, max_size=6))
    if draw(st.integers(0, 4)) > 0:  # mostly with speech somewhere
        speech = ("syllables", draw(st.floats(0.4, 2.5)), draw(st.sampled_from([0.3, 1.0, 12.0])))
        chosen.insert(draw(st.integers(0, len(chosen))), speech)
    pcm = as_pcm(*[PART_MAKERS[kind](seconds, gain) for kind, seconds, gain in chosen])
    if draw(st.booleans()):  # lengths around the first second
        pcm = np.resize(pcm, draw(st.integers(15900, 16100))) if pcm.size else pcm
    sizes = draw(st.lists(st.one_of(st.integers(1, 400), st.integers(400, 40000)), min_size=1, max_size=12))
    return pcm, sizes


def feed_in_chunks(
    stream: Stream, pcm: np.ndarray, sizes: list[int], after_feed: Callable[[], None] = lambda: None
) -> list[korvanel_tools.Segment]:
    found = []
    at = 0
    for size in cycle(sizes):
        if at >= pcm.shape[0]:
            break
        found += stream.feed(pcm[at : at + size])
        after_feed()
        at += size
    return found + stream.finish()


def whole_signal(pcm: np.ndarray) -> list[tuple[int, int, float]]:
    segments, _ = _native.run_detection(pcm, pcm.size)
    return list(zip(segments.starts, segments.ends, segments.levels, strict=True))


@settings(max_examples=30, deadline=None)
@given(signals_and_chunkings())
def test_every_chunking_gives_the_whole_signal_segments(case: tuple[np.ndarray, list[int]]) -> None:
    pcm, sizes = case
    stream = Stream()
    found = feed_in_chunks(stream, pcm, sizes)
    assert [(s.detector_start, s.detector_end, s.level) for s in found] == whole_signal(pcm)
    assert list(stream.do_sad) == korvanel.do_sad(pcm, pcm.size)
    assert stream.segments == tuple(found)
    event(f"{min(len(found), 3)} segments")


needs_soxr = pytest.mark.skipif(importlib.util.find_spec("soxr") is None, reason="resampling needs soxr")


def at_rate(pcm: np.ndarray, rate: int) -> np.ndarray:
    """pcm as a signal at rate: itself at 16 kHz, else resampled on the -1..1 scale."""
    if rate == RATE:
        return pcm
    soxr = importlib.import_module("soxr")
    resampled: np.ndarray = soxr.resample(pcm.astype(np.float64) / 32768.0, RATE, rate)
    return resampled


FRAME_FIELDS = ("start", "energy", "voiced", "score", "f0")


def joined_frames(pieces: list[korvanel_tools.FrameTrace]) -> dict[str, np.ndarray]:
    return {name: np.concatenate([getattr(piece, name) for piece in pieces]) for name in FRAME_FIELDS}


def assert_same_frames(expected: korvanel_tools.FrameTrace, taken: list[korvanel_tools.FrameTrace]) -> None:
    joined = joined_frames(taken)
    for name in FRAME_FIELDS:
        np.testing.assert_array_equal(joined[name], getattr(expected, name), err_msg=name, strict=True)


@needs_soxr
@settings(max_examples=25, deadline=None)
@given(signals_and_chunkings(), st.sampled_from([RATE, RATE, 8000, 22050, 48000]), st.booleans())
def test_frames_handed_out_live_are_the_whole_signal_trace(
    case: tuple[np.ndarray, list[int]], rate: int, keep_frames: bool
) -> None:
    pcm, sizes = case
    samples = at_rate(pcm, rate)
    whole = korvanel_tools.detect(samples, rate)
    stream = Stream(rate, live_frames=True, keep_frames=keep_frames)
    taken = [stream.take_frames()]
    found = feed_in_chunks(stream, samples, sizes, lambda: taken.append(stream.take_frames()))
    taken.append(stream.take_frames())
    assert whole.frames is not None
    assert_same_frames(whole.frames, taken)
    assert tuple(found) == whole.segments
    if keep_frames:
        assert_same_frames(stream.detection().frames, taken)  # type: ignore[arg-type]
    event(f"{sum(piece.start.size > 0 for piece in taken)} takes with frames")


def test_frames_come_within_their_lag_and_cost_nothing_unasked() -> None:
    stream, plain = Stream(live_frames=True), Stream()
    taken: list[korvanel_tools.FrameTrace] = []
    for at in range(0, SPEECH.size, 320):
        stream.feed(SPEECH[at : at + 320])
        plain.feed(SPEECH[at : at + 320])
        taken.append(stream.take_frames())
        have = stream.num_samples
        starts = joined_frames(taken)["start"]
        if have < RATE:
            assert starts.size == 0, "frames before the first second"
        else:
            due = np.arange(0, have - 2945 + 1, _native.HOP)
            assert starts.size >= due.size, f"frames late at {have} samples"
    stream.finish()
    taken.append(stream.take_frames())
    assert_same_frames(korvanel_tools.detect(SPEECH, RATE).frames, taken)  # type: ignore[arg-type]
    assert plain._detector.trace.starts == []  # a stream that does not ask keeps no frame
    with pytest.raises(RuntimeError, match="live_frames=True"):
        plain.take_frames()


@pytest.mark.parametrize("length", [15999, 16000, 16001])
def test_nothing_before_the_first_second(length: int) -> None:
    pcm = np.resize(SPEECH[3000:], length)
    stream = Stream(keep_frames=True)
    assert stream.feed(pcm[:15999]) == []
    found = stream.feed(pcm[15999:]) + stream.finish()
    assert list(stream.do_sad) == korvanel.do_sad(pcm, length)
    assert bool(found) == (length >= 16000) == stream.detection().speech_found
    assert (stream.detection().frames.start.size == 0) == (length < 16000)


def test_blocks_of_every_buffer_kind_are_read_in_place() -> None:
    expected = korvanel.do_sad(SPEECH, SPEECH.size)
    blocks = np.array_split(SPEECH, 7)
    kinds = [
        lambda b: b,
        lambda b: array.array("h", b.tobytes()),
        lambda b: memoryview(b.tobytes()).cast("h"),
        lambda b: np.repeat(b, 2)[::2],  # strided: made contiguous
    ]
    for make in kinds:
        stream = Stream()
        for block in blocks:
            stream.feed(make(block))
        stream.finish()
        assert list(stream.do_sad) == expected


@pytest.mark.parametrize(
    ("block", "error"),
    [
        (np.zeros(10, np.int8), TypeError),
        ([0] * 10, TypeError),
        (b"\x00" * 20, TypeError),
        (bytearray(20), TypeError),
        (array.array("b", [0] * 10), TypeError),
        (np.zeros((2, 5, 2), np.int16), ValueError),
    ],
)
def test_other_blocks_are_refused(block: object, error: type[Exception]) -> None:
    stream = Stream()
    with pytest.raises(error):
        stream.feed(block)  # type: ignore[arg-type]
    assert stream.num_samples == 0


def test_float_and_multichannel_blocks_are_converted_as_detect_does() -> None:
    stereo = np.stack([SPEECH, SPEECH], axis=1)
    scaled = SPEECH / 32768.0
    for blocks in (
        np.array_split(stereo, 9),
        np.array_split(scaled, 9),
        np.array_split(scaled.astype(np.float32), 9),
    ):
        stream = Stream()
        for block in blocks:
            stream.feed(block)
        stream.finish()
        assert list(stream.do_sad) == korvanel.do_sad(SPEECH, SPEECH.size)


@pytest.mark.skipif(importlib.util.find_spec("soxr") is None, reason="resampling needs soxr (extra audio)")
def test_other_rates_give_detect_results() -> None:
    soxr = importlib.import_module("soxr")
    at_48k = soxr.resample(SPEECH.astype(np.float64) / 32768.0, RATE, 48000)
    whole = korvanel_tools.detect(at_48k, 48000)
    stream = Stream(48000)
    found = feed_in_chunks(stream, at_48k, [4801, 960, 48000])
    assert stream.do_sad == whole.do_sad
    assert tuple(found) == whole.segments
    assert stream.num_samples == at_48k.size


def test_absurd_rates_are_refused() -> None:
    for rate in (0, 999, 768_001):
        with pytest.raises(ValueError, match="sample_rate must be 1000 to 768000 Hz"):
            Stream(rate)


def test_finish_ends_the_stream() -> None:
    stream = Stream()
    with pytest.raises(RuntimeError, match="after finish"):
        stream.do_sad  # noqa: B018
    stream.feed(SPEECH)
    stream.finish()
    with pytest.raises(RuntimeError, match="finished"):
        stream.feed(SPEECH)
    with pytest.raises(RuntimeError, match="finished"):
        stream.finish()


def test_context_manager_finishes() -> None:
    with Stream(keep_frames=True) as stream:
        for block in np.array_split(SPEECH, 40):
            stream.feed(block)
    assert stream.finished
    assert list(stream.do_sad) == korvanel.do_sad(SPEECH, SPEECH.size)
    whole = korvanel_tools.detect(SPEECH, RATE)
    detection = stream.detection()
    assert detection.segments == whole.segments
    assert np.array_equal(detection.frames.energy, whole.frames.energy)
    assert np.array_equal(detection.frames.f0, whole.frames.f0)
    with pytest.raises(ZeroDivisionError), Stream() as failed:
        failed.feed(SPEECH)
        raise ZeroDivisionError
    assert not failed.finished


def test_tuned_settings_reach_the_stream() -> None:
    config = SadConfig(energy_threshold=1000.0, f0_min=90, f0_max=420, f0_step=4)
    quiet = as_pcm(signals.syllables(6, amplitude=12.0), signals.silence(0.5))
    stream = Stream(config=config)
    feed_in_chunks(stream, quiet, [333])
    assert stream.do_sad == korvanel_tools.detect(quiet, RATE, config=config).do_sad
    assert stream.do_sad != (0,)


def test_onset_comes_early_and_segments_within_the_bound() -> None:
    stream = Stream()
    first_onset = None
    emitted_at = []
    for at in range(0, SPEECH.size, 320):
        for segment in stream.feed(SPEECH[at : at + 320]):
            emitted_at.append((stream.num_samples, segment.detector_end))
        onset = stream.tentative_onset
        if onset is not None and first_onset is None:
            first_onset = (stream.num_samples, onset)
    stream.finish()
    assert first_onset is not None
    seen_at, onset = first_onset
    assert seen_at - onset <= 2945 + 320
    assert onset <= stream.segments[0].detector_start + 700
    assert emitted_at, "the first segment ends long before the stream does"
    for have, end in emitted_at:
        assert end < have <= max(end + 7645, RATE) + 320


def test_parallel_streams_match_sequential_ones() -> None:
    inputs = [np.roll(SPEECH, 997 * i) for i in range(8)]

    def run(i: int) -> tuple[tuple[int, ...], tuple[korvanel_tools.Segment, ...]]:
        stream = Stream()
        feed_in_chunks(stream, inputs[i], [160 + 37 * i, 1600, 16000])
        return stream.do_sad, stream.segments

    sequential = [run(i) for i in range(8)]
    with ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(run, range(8))) == sequential


def test_one_stream_shared_by_threads_stays_whole() -> None:
    stream = Stream()
    blocks = np.array_split(np.tile(SPEECH, 3), 64)

    def feed(block: np.ndarray) -> None:
        stream.feed(block)

    with ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(feed, blocks[:32]))
    assert stream.num_samples == sum(b.size for b in blocks[:32])


def test_feeds_in_place_give_the_segments_of_plain_feeds() -> None:
    """The in-place feed, a method of its own beside pybind11's bindings:
    the same segments as feed() block by block (an empty tuple for none),
    None and nothing fed for what is not read in place, and the detector's
    errors as feed() raises them."""

    class Detector(_native.StreamDetector):  # a subclass finds its detector another way
        pass

    class SampleArray(np.ndarray):  # read through its export, as other buffers
        pass

    plain = _native.StreamDetector(SadConfig().native(), False)
    in_place = _native.StreamDetector(SadConfig().native(), False)
    derived = Detector(SadConfig().native(), False)
    signal = np.tile(SPEECH, 2)
    unaligned = np.frombuffer(b"\x00" + signal.tobytes(), dtype=np.int16, offset=1)
    assert not unaligned.flags.aligned
    # Short blocks, most of which decide no frame, and long ones (the longest
    # taken in pieces); numpy blocks, unaligned ones, a subclass's and memoryviews.
    cuts = np.cumsum([320, 37, 5000, 1, 0, 320, 320, 16384, 16385, 20000] * 30)
    cuts = cuts[cuts < signal.size]
    for start, end in zip([0, *cuts], [*cuts, signal.size], strict=True):
        expected = plain.feed(signal[start:end])
        block = unaligned[start:end] if start % 2 else signal[start:end]
        assert list(in_place.feed_in_place(block)) == expected
        other = memoryview(signal[start:end]) if start % 2 else signal[start:end].view(SampleArray)
        assert list(derived.feed_in_place(other)) == expected
    short = SPEECH[:100]  # would decide no frame
    for other in (
        short.astype(np.float32),
        SPEECH[:200:2],
        short.astype(">i2"),
        SPEECH[:200].reshape(100, 2),
        short.tolist(),
        b"\x00\x01",
    ):
        assert in_place.feed_in_place(other) is None
    assert in_place.sample_count == derived.sample_count == plain.sample_count
    assert in_place.finish() == derived.finish() == plain.finish()
    assert in_place.result == derived.result == plain.result
    with pytest.raises(RuntimeError, match="the stream is finished"):
        in_place.feed_in_place(SPEECH[:100])
    with pytest.raises(TypeError):
        _native.StreamDetector.feed_in_place(object(), SPEECH[:100])
    with pytest.raises(TypeError, match="never initialised"):
        _native.StreamDetector.__new__(_native.StreamDetector).feed_in_place(SPEECH[:100])


def test_the_native_detector_takes_calls_from_many_threads_in_turn() -> None:
    """Beneath Stream's own lock: feeds of the same block from eight threads,
    reads of its state from two more, all at once; the binding keeps them apart."""
    block = as_pcm(signals.syllables(2), signals.silence(0.4))
    sequential = _native.StreamDetector(SadConfig().native(), False, True)
    for _ in range(32):
        sequential.feed(block)
    sequential.finish()
    shared = _native.StreamDetector(SadConfig().native(), False, True)
    feeding = True

    def feed(_: int) -> None:
        for _ in range(4):
            shared.feed(block)

    def read() -> int:
        reads = 0
        while feeding:
            reads += shared.tentative_onset is not None or shared.sample_count > 0 or shared.finished
            shared.take_frames()
        return reads

    with ThreadPoolExecutor(max_workers=10) as pool:
        readers = [pool.submit(read) for _ in range(2)]
        list(pool.map(feed, range(8)))
        feeding = False
        assert all(reader.result() > 0 for reader in readers)
    shared.finish()
    assert shared.result == sequential.result
    assert shared.sample_count == 32 * block.size


# One stream fed the same block by many threads at once: in whatever order
# the feeds take turns, the signal is that block repeated, so the stream must
# give exactly what one thread feeding it gives. Run in a child interpreter:
# the fault this guards against corrupts the heap and ends the process.
SHARED_FEEDS = textwrap.dedent(
    """
    import json, sys, threading
    import numpy as np
    from korvanel_tools import Stream

    sys.setswitchinterval(1e-6)  # hand the interpreter lock over as often as it can be
    rate, threads, feeds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    blocks = np.load(sys.argv[4])

    def outcome(stream):
        return {
            "samples": stream.num_samples,
            "do_sad": list(stream.do_sad),
            "segments": [[s.detector_start, s.detector_end, s.level] for s in stream.segments],
        }

    def alone_and_shared(block):
        alone = Stream(rate)
        for _ in range(threads * feeds):
            alone.feed(block)
        alone.finish()
        shared = Stream(rate)
        start = threading.Barrier(threads)

        def feed():
            start.wait()
            for _ in range(feeds):
                shared.feed(block)

        workers = [threading.Thread(target=feed) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        shared.finish()
        return [outcome(alone), outcome(shared)]

    results = {}
    for kind in blocks.files:
        try:
            results[kind] = alone_and_shared(blocks[kind])
        except Exception as error:  # a refused kind is reported with the others
            results[kind] = [repr(error), None]
    print(json.dumps(results))
    """
)

BLOCK_KINDS: dict[str, Callable[[np.ndarray], np.ndarray]] = {
    "int16": lambda signal: np.clip(np.rint(signal * 32768.0), -32768, 32767).astype(np.int16),
    "int16-stereo": lambda signal: np.repeat(BLOCK_KINDS["int16"](signal)[:, np.newaxis], 2, axis=1),
    "int16-big-endian": lambda signal: BLOCK_KINDS["int16"](signal).astype(">i2"),
    "float32": lambda signal: signal.astype(np.float32),
    "float64-stereo": lambda signal: np.column_stack([signal, signal * 0.5]),
}


@needs_soxr
@pytest.mark.parametrize("rate", [8000, RATE, 44100, 48000])
def test_one_stream_fed_by_many_threads_at_once_takes_turns(rate: int, tmp_path: Path) -> None:
    # Every feed gives a segment: speech, then a pause longer than the merge distance.
    speech = as_pcm(signals.syllables(2), signals.silence(0.4))
    signal = at_rate(speech, rate) if rate != RATE else speech / 32768.0
    np.savez(tmp_path / "blocks.npz", **{kind: make(signal) for kind, make in BLOCK_KINDS.items()})
    threads = 8
    # A sanitizer checks every access, whether or not two collide: fewer feeds do there.
    feeds = 2 if os.environ.get("KORVANEL_SANITIZED") else 4
    child = subprocess.run(
        [
            sys.executable,
            "-c",
            SHARED_FEEDS,
            str(rate),
            str(threads),
            str(feeds),
            str(tmp_path / "blocks.npz"),
        ],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    results = json.loads(child.stdout)
    assert {kind: alone for kind, (alone, _) in results.items()} == {
        kind: shared for kind, (_, shared) in results.items()
    }
    for kind, (alone, _) in results.items():
        assert len(alone["segments"]) >= threads * feeds // 2, kind


@pytest.mark.parametrize(
    "duplicate", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"]
)
def test_a_stream_is_not_copied(duplicate: Callable[[object], object]) -> None:
    stream = Stream()
    stream.feed(SPEECH[:20000])
    with pytest.raises(TypeError, match="cannot be copied or pickled"):
        duplicate(stream)
    stream.feed(SPEECH[20000:])
    stream.finish()
    assert list(stream.do_sad) == korvanel.do_sad(SPEECH, SPEECH.size)
