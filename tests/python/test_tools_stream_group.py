"""korvanel_tools.feed_streams: many streams fed in one native call give exactly
what feeding each alone gives, from threads too; groups that share streams take
turns without deadlock, at every rate; a group with a finished stream, a stream
twice or a bad block is refused before any stream takes its block; rates and
settings mix."""

from __future__ import annotations

import array
import json
import subprocess
import sys
import textwrap
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import signals
from conftest import RATE

from korvanel_tools import AudioError, SadConfig, Segment, Stream, _native, feed_streams

SPEECH = np.array(
    signals.pcm(signals.silence(0.3), signals.syllables(8), signals.silence(0.6), signals.syllables(3)),
    dtype=np.int16,
)
TUNED = SadConfig(energy_threshold=1000.0, f0_min=90, f0_max=420, f0_step=4)

Outcome = tuple[tuple[int, ...], tuple[Segment, ...], int]


def blocks_of(samples: np.ndarray, sizes: list[int]) -> list[np.ndarray]:
    """samples cut in the sizes, cycled through, up to as many blocks as the longest needs."""
    out, at, i = [], 0, 0
    while at < samples.shape[0]:
        out.append(samples[at : at + sizes[i % len(sizes)]])
        at += sizes[i % len(sizes)]
        i += 1
    return out


def outcome(stream: Stream) -> Outcome:
    stream.finish()
    return stream.do_sad, stream.segments, stream.num_samples


def alone(make: Callable[[], Stream], blocks: list[np.ndarray]) -> Outcome:
    stream = make()
    for block in blocks:
        stream.feed(block)
    return outcome(stream)


def grouped(makers: list[Callable[[], Stream]], blocked: list[list[np.ndarray]]) -> list[Outcome]:
    """Each stream its blocks, all fed together step by step (an empty block once a stream has run out)."""
    streams = [make() for make in makers]
    given: list[list[Segment]] = [[] for _ in streams]
    for step in range(max(len(blocks) for blocks in blocked)):
        step_blocks = [blocks[step] if step < len(blocks) else blocks[0][:0] for blocks in blocked]
        for mine, new in zip(given, feed_streams(streams, step_blocks), strict=True):
            mine += new
    results = [outcome(stream) for stream in streams]
    for stream, mine in zip(streams, given, strict=True):
        assert tuple(mine) == stream.segments[: len(mine)], "feed_streams returns the segments it gives"
    return results


def group_case(seed: int) -> tuple[list[Callable[[], Stream]], list[list[np.ndarray]]]:
    """Streams of one thread: shifted speech in chunkings of their own, 16 kHz int16 read in place."""
    sizes = [[320], [1600, 77], [16000], [1, 4000, 319], [2945, 128]]
    signals_ = [np.roll(SPEECH, 1009 * (seed * 5 + i)) for i in range(5)]
    return [Stream] * 5, [blocks_of(s, sizes[(seed + i) % 5]) for i, s in enumerate(signals_)]


def test_threads_feeding_groups_match_each_stream_fed_alone() -> None:
    cases = [group_case(seed) for seed in range(6)]
    expected = [[alone(make, blocks) for make, blocks in zip(*case, strict=True)] for case in cases]
    start = threading.Barrier(len(cases))

    def run(case: tuple[list[Callable[[], Stream]], list[list[np.ndarray]]]) -> list[Outcome]:
        start.wait()
        return grouped(*case)

    with ThreadPoolExecutor(max_workers=len(cases)) as pool:
        assert list(pool.map(run, cases)) == expected
    assert any(segments for results in expected for _, segments, _ in results)


def test_mixed_rates_blocks_and_settings_in_one_group() -> None:
    soxr = pytest.importorskip("soxr")
    at_48k = soxr.resample(SPEECH.astype(np.float64) / 32768.0, RATE, 48000)
    quiet = (SPEECH // 500).astype(np.int16)
    members: list[tuple[Callable[[], Stream], np.ndarray, list[int]]] = [
        (lambda: Stream(48000), at_48k, [960, 4801]),
        (Stream, SPEECH.astype(np.float32) / 32768.0, [320]),
        (Stream, np.stack([SPEECH, SPEECH], axis=1), [1600]),
        (lambda: Stream(config=TUNED), quiet, [700]),
        (Stream, SPEECH, [320, 3]),
    ]
    makers = [make for make, _, _ in members]
    blocked = [blocks_of(samples, sizes) for _, samples, sizes in members]
    expected = [alone(make, blocks) for make, blocks in zip(makers, blocked, strict=True)]
    assert grouped(makers, blocked) == expected
    assert expected[3][0] != (0,), "the tuned stream finds the quiet speech"


def test_every_buffer_kind_in_a_group() -> None:
    kinds: list[Callable[[np.ndarray], Any]] = [
        lambda b: b,
        lambda b: array.array("h", b.tobytes()),
        lambda b: memoryview(b.tobytes()).cast("h"),
        lambda b: np.repeat(b, 2)[::2],  # strided: copied
    ]
    blocks = blocks_of(SPEECH, [2000])
    expected = alone(Stream, blocks)
    streams = [Stream() for _ in kinds]
    for block in blocks:
        feed_streams(streams, [make(block) for make in kinds])
    assert [outcome(stream) for stream in streams] == [expected] * len(kinds)


def test_empty_group() -> None:
    assert feed_streams([], []) == []


def finished_stream() -> Stream:
    stream = Stream()
    stream.finish()
    return stream


# Each case: how the group goes wrong (streams a and b of the group, a fresh
# 16 kHz stream and a fresh 48 kHz one, take nothing either way).
REFUSALS: list[
    tuple[str, Callable[[Stream, Stream], tuple[list[Stream], list[Any]]], type[Exception], str]
] = [
    (
        "finished",
        lambda a, b: ([a, finished_stream(), b], [SPEECH[:320]] * 3),
        RuntimeError,
        "stream 1 .* finished",
    ),
    ("twice", lambda a, b: ([a, b, a], [SPEECH[:320]] * 3), ValueError, "appears twice"),
    (
        "twice, read in place",
        lambda a, b: ([a, Stream(), a], [SPEECH[:320]] * 3),
        ValueError,
        "appears twice",
    ),
    ("fewer blocks", lambda a, b: ([a, b], [SPEECH[:320]]), ValueError, "one block per stream"),
    (
        "int8 block",
        lambda a, b: ([a, b], [SPEECH[:320], np.zeros(9, np.int8)]),
        TypeError,
        "got int8",
    ),
    ("list block", lambda a, b: ([b, a], [SPEECH[:320], [0] * 9]), TypeError, "not a Python sequence"),
    ("3-d block", lambda a, b: ([a, b], [np.zeros((2, 2, 2), np.int16), SPEECH[:320]]), ValueError, "shape"),
    ("nan block", lambda a, b: ([a, b], [SPEECH[:320], np.array([0.0, np.nan])]), AudioError, "NaN"),
    (
        "none",
        lambda a, b: ([a, b, None], [SPEECH[:320]] * 3),
        TypeError,
        "stream 2 of the group is a NoneType",
    ),
]


@pytest.mark.parametrize(
    ("make_group", "error", "match"), [case[1:] for case in REFUSALS], ids=[c[0] for c in REFUSALS]
)
def test_bad_groups_are_refused_before_any_stream_takes_its_block(
    make_group: Callable[[Stream, Stream], tuple[list[Stream], list[Any]]], error: type[Exception], match: str
) -> None:
    soxr = pytest.importorskip("soxr")
    at_48k = soxr.resample(SPEECH.astype(np.float64) / 32768.0, RATE, 48000)
    a, b = Stream(), Stream(48000)
    a.feed(SPEECH[:1000])
    b.feed(at_48k[:3000])
    streams, blocks = make_group(a, b)
    with pytest.raises(error, match=match):
        feed_streams(streams, blocks)
    assert (a.num_samples, b.num_samples) == (1000, 3000)
    # Nothing was lost or doubled: the streams go on to the whole-signal results.
    assert alone(lambda: a, [SPEECH[1000:]]) == alone(Stream, [SPEECH])
    assert alone(lambda: b, [at_48k[3000:]]) == alone(lambda: Stream(48000), [at_48k])


def test_native_group_checks_every_detector_under_its_lock_first() -> None:
    """What the package checks beforehand, the native call checks again with
    the detectors locked (another thread may finish a stream in between)."""
    config = SadConfig().native()
    fed, done = _native.StreamDetector(config, False), _native.StreamDetector(config, False)
    done.finish()
    block = SPEECH[:3000]
    for detectors, error, match in [
        ([fed, done], RuntimeError, "finished"),
        ([fed, None], TypeError, "None"),
        ([fed, fed], ValueError, "twice"),
        ([fed], ValueError, "one block per stream"),
    ]:
        out: list[list[tuple[int, int, float]]] = []
        with pytest.raises(error, match=match):
            _native.feed_streams(detectors, [block, block], out)  # type: ignore[list-item]
        assert out == [] and fed.sample_count == 0
    assert _native.feed_streams([fed], [np.zeros(3, np.float32)], out) is False
    assert fed.sample_count == 0
    assert _native.feed_streams([fed], [block], out) is True
    assert fed.sample_count == 3000 and out == [[]]


def test_groups_sharing_streams_take_turns() -> None:
    """Threads feed groups that overlap, in opposite orders: no deadlock, and a
    shared stream (fed zeros by every thread) takes every block whole."""
    shared = [Stream(), Stream()]
    rounds, threads = 200, 4
    own_blocks = blocks_of(SPEECH, [640])
    zeros = np.zeros(640, np.int16)
    start = threading.Barrier(threads)

    def run(t: int) -> Outcome:
        mine = Stream()
        group = [shared[t % 2], mine, shared[1 - t % 2]]
        start.wait()
        for step in range(rounds):
            block = own_blocks[step] if step < len(own_blocks) else zeros
            feed_streams(group, [zeros, block, zeros])
        return outcome(mine)

    with ThreadPoolExecutor(max_workers=threads) as pool:
        own = list(pool.map(run, range(threads)))
    expected = alone(Stream, own_blocks + [zeros] * (rounds - len(own_blocks)))
    assert own == [expected] * threads
    for stream in shared:
        assert outcome(stream) == ((0,), (), threads * rounds * 640)


# Resampled streams shared by groups that threads feed at once, each thread
# the same block to each: whatever the turns, every shared stream must give
# what one stream fed those blocks alone gives. In a child interpreter: the
# fault this guards against corrupts the heap.
SHARED_GROUPS = textwrap.dedent(
    """
    import json, sys, threading
    import numpy as np
    from korvanel_tools import Stream, feed_streams

    sys.setswitchinterval(1e-6)
    rate, rounds, block = int(sys.argv[1]), int(sys.argv[2]), np.load(sys.argv[3])
    threads = 4

    def outcome(stream):
        stream.finish()
        return [list(stream.do_sad), [[s.detector_start, s.detector_end] for s in stream.segments],
                stream.num_samples]

    alone = Stream(rate)
    for _ in range(threads * rounds):
        alone.feed(block)
    shared = [Stream(rate), Stream(rate)]
    start = threading.Barrier(threads)

    def run(t):
        group = [shared[t % 2], shared[1 - t % 2]]  # in opposite orders
        start.wait()
        for _ in range(rounds):
            feed_streams(group, [block, block])

    workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(json.dumps([outcome(alone)] + [outcome(stream) for stream in shared]))
    """
)


@pytest.mark.parametrize("rate", [8000, 44100, 48000])
def test_groups_sharing_resampled_streams_take_turns(rate: int, tmp_path: Path) -> None:
    soxr = pytest.importorskip("soxr")
    speech = np.concatenate([SPEECH[: 2 * RATE], np.zeros(RATE // 2, np.int16)])
    np.save(tmp_path / "block.npy", soxr.resample(speech / 32768.0, RATE, rate))
    child = subprocess.run(
        [sys.executable, "-c", SHARED_GROUPS, str(rate), "4", str(tmp_path / "block.npy")],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    alone, *shared = json.loads(child.stdout)
    assert alone[1], "the block holds speech"
    assert shared == [alone, alone]


def test_stream_feeds_in_place_and_converted_count_every_frame() -> None:
    """16 kHz int16 blocks go past the converter; its errors still count them."""
    stream = Stream()
    stream.feed(SPEECH[:24000])
    feed_streams([stream], [memoryview(SPEECH[24000:24100].tobytes()).cast("h")])
    assert stream.num_samples == 24100
    with pytest.raises(AudioError, match=r"NaN or infinite sample \(frame 24102, 1\.506 s\)"):
        stream.feed(np.array([0.0, 0.0, np.nan]))
    stream.feed(np.zeros(10, np.float32))
    assert stream.num_samples == 24110
