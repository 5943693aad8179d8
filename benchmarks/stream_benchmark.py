"""Speed of korvanel_tools.Stream on live audio, against do_sad on the whole signal.

(a) One stream fed 20 ms, 100 ms and 1 s blocks: x-real-time of the stream
    and of korvanel.do_sad on the whole signal, measured side by side in the
    same run, and their ratio; beside them a stream that hands out its frames
    (live_frames), taken after every block.
(b) Concurrent 16 kHz streams, each fed 20 ms blocks in turn: how many one
    core keeps up with in real time (the audio seconds it processes per
    second, times the streams, over the streams' seconds), and the aggregate
    of 8 threads, each with its own streams, all let go at once: with a
    Stream.feed per stream and block, and with one feed_streams call per
    thread and step; the speed-up of the threads over one thread. Beside
    them the ceiling the machine gives, processes that share no interpreter
    lock: the grouped streams of each thread in 8 processes, and do_sad
    looping in 8 processes, each against one process.

    python benchmarks/stream_benchmark.py [--seconds 60] [--streams 500] [--threads 8] [--skip-single]
                                          [--json out.json]

x-RT is seconds of audio per second of computing; figures are the best of
the repeats. Nothing here is an assertion: it reports.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import multiprocessing
import threading
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import korvanel  # noqa: E402
from korvanel_tools import Stream, feed_streams  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_benchmarks import best_seconds, espeak_speech, machine, speech_like, table  # noqa: E402

RATE = 16000
BLOCKS = {"20 ms": 320, "100 ms": 1600, "1 s": 16000}


def blocks_of(samples: np.ndarray, size: int) -> list[np.ndarray]:
    return [samples[i : i + size] for i in range(0, samples.size, size)]


def stream_through(blocks: list[np.ndarray], live_frames: bool = False) -> tuple[int, ...]:
    stream = Stream(live_frames=live_frames)
    for block in blocks:
        stream.feed(block)
        if live_frames:
            stream.take_frames()
    stream.finish()
    return stream.do_sad


def one_stream(name: str, samples: np.ndarray, repeats: int) -> list[dict[str, Any]]:
    seconds = samples.size / RATE
    expected = tuple(korvanel.do_sad(samples, samples.size))
    rows = []
    for label, size in BLOCKS.items():
        blocks = blocks_of(samples, size)
        assert stream_through(blocks) == expected, "the stream must give do_sad's result"
        # Alternate the two so that both see the same machine load.
        whole, streamed, framed = float("inf"), float("inf"), float("inf")
        for _ in range(repeats):
            whole = min(whole, best_seconds(lambda: korvanel.do_sad(samples, samples.size), 1))
            streamed = min(streamed, best_seconds(lambda blocks=blocks: stream_through(blocks), 1))
            framed = min(framed, best_seconds(lambda blocks=blocks: stream_through(blocks, True), 1))
        rows.append(
            {
                "audio": name,
                "seconds": seconds,
                "block": label,
                "do_sad_xrt": seconds / whole,
                "stream_xrt": seconds / streamed,
                "ratio": whole / streamed,
                "live_frames_xrt": seconds / framed,
            }
        )
    return rows


Feed = Callable[[list[Stream], Sequence[np.ndarray]], object]


def feed_each(streams: list[Stream], blocks: Sequence[np.ndarray]) -> None:
    """A feed per stream: Stream.feed."""
    for stream, block in zip(streams, blocks, strict=True):
        stream.feed(block)


def feed_grouped(streams: list[Stream], blocks: Sequence[np.ndarray]) -> None:
    """The whole group in one native call: feed_streams."""
    feed_streams(streams, blocks)


FEEDS: dict[str, Feed] = {"per stream (Stream.feed)": feed_each, "grouped (feed_streams)": feed_grouped}


def streams_and_steps(signals: list[np.ndarray], block: int) -> tuple[list[Stream], list[tuple[np.ndarray, ...]]]:
    """A stream per signal, and the blocks of every stream at each step."""
    return [Stream() for _ in signals], list(zip(*(blocks_of(s, block) for s in signals), strict=True))


def drive(streams: list[Stream], steps: list[tuple[np.ndarray, ...]], feed: Feed) -> None:
    for blocks in steps:
        feed(streams, blocks)
    for stream in streams:
        stream.finish()


def run_streams(signals: list[np.ndarray], block: int, feed: Feed = feed_each) -> float:
    """Feeds every signal to its own stream, block by block in turn; returns the wall time."""
    streams, steps = streams_and_steps(signals, block)
    start = time.perf_counter()
    drive(streams, steps, feed)
    return time.perf_counter() - start


def run_threads(per_thread: list[list[np.ndarray]], block: int, feed: Feed) -> float:
    """run_streams in a thread per list of signals, all let go at once; the wall time from then until
    the last is done."""
    jobs = [streams_and_steps(signals, block) for signals in per_thread]
    gate = threading.Barrier(len(jobs) + 1)
    ends = [0.0] * len(jobs)

    def work(t: int) -> None:
        gate.wait()
        drive(*jobs[t], feed)
        ends[t] = time.perf_counter()

    workers = [threading.Thread(target=work, args=(t,)) for t in range(len(jobs))]
    for w in workers:
        w.start()
    gate.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return max(ends) - start


def do_sad_job(samples: np.ndarray, rounds: int) -> Callable[[], object]:
    """do_sad on samples, `rounds` times."""
    korvanel.do_sad(samples[:RATE], RATE)  # the first call's set-up out of the timing
    return lambda: [korvanel.do_sad(samples, samples.size) for _ in range(rounds)]


def grouped_streams_job(samples: np.ndarray, shifts: list[int]) -> Callable[[], object]:
    """What a thread of (b) does with the grouped feed: a stream per shift of samples."""
    streams, steps = streams_and_steps([np.roll(samples, shift) for shift in shifts], BLOCKS["20 ms"])
    return lambda: drive(streams, steps, feed_grouped)


def timed_in_process(job: Callable[..., Callable[[], object]], args: tuple[Any, ...], gate: Any, spans: Any) -> None:
    run = job(*args)
    gate.wait()
    start = time.monotonic()
    run()
    spans.put((start, time.monotonic()))


def in_processes(job: Callable[..., Callable[[], object]], args_per_process: list[tuple[Any, ...]]) -> float:
    """Runs job's work in a process per argument tuple, all let go at once; the wall time until the last
    is done. Processes share no interpreter lock: what threads would give without one."""
    context = multiprocessing.get_context("spawn")
    gate, spans = context.Barrier(len(args_per_process)), context.Queue()
    workers = [context.Process(target=timed_in_process, args=(job, args, gate, spans)) for args in args_per_process]
    for w in workers:
        w.start()
    done = [spans.get() for _ in workers]
    for w in workers:
        w.join()
    return max(end for _, end in done) - min(start for start, _ in done)


def concurrent_streams(samples: np.ndarray, count: int, threads: int, repeats: int) -> dict[str, Any]:
    """Streams per core and the aggregate over `threads` threads, with per-stream and grouped feeds
    (best of the repeats, alternated); beside them the same for do_sad in processes."""
    seconds = samples.size / RATE
    per_thread = [[np.roll(samples, 7919 * (t * count + i)) for i in range(count)] for t in range(threads)]
    walls = {name: {"one": float("inf"), "threads": float("inf")} for name in FEEDS}
    for _ in range(repeats):
        for name, feed in FEEDS.items():
            walls[name]["one"] = min(walls[name]["one"], run_streams(per_thread[0], BLOCKS["20 ms"], feed))
            walls[name]["threads"] = min(walls[name]["threads"], run_threads(per_thread, BLOCKS["20 ms"], feed))
    feeds = {}
    for name, wall in walls.items():
        one_core = count * seconds / wall["one"]
        aggregate = threads * count * seconds / wall["threads"]
        feeds[name] = {
            "one_core_streams_real_time": one_core,
            "one_core_keeps_up": wall["one"] <= seconds,
            "threads_streams_real_time": aggregate,
            "speed_up": aggregate / one_core,
        }
    rounds = max(1, round(2.0 * 700 / seconds))  # about two seconds a process
    do_sad_one = rounds * seconds / in_processes(do_sad_job, [(samples, rounds)])
    do_sad_all = threads * rounds * seconds / in_processes(do_sad_job, [(samples, rounds)] * threads)
    shifts = [[7919 * (t * count + i) for i in range(count)] for t in range(threads)]
    grouped_one = count * seconds / in_processes(grouped_streams_job, [(samples, shifts[0])])
    grouped_all = threads * count * seconds / in_processes(grouped_streams_job, [(samples, s) for s in shifts])
    return {
        "streams": count,
        "audio_seconds": seconds,
        "threads": threads,
        "feeds": feeds,
        "processes": {
            "grouped streams (streams in real time)": {"one": grouped_one, "all": grouped_all},
            "do_sad on the whole signal (x-RT)": {"one": do_sad_one, "all": do_sad_all},
        },
    }


def report(data: dict[str, Any]) -> str:
    m = data["machine"]
    out = [f"Machine: {m['cpu']}, {m['cores']} logical cores, CPython {m['python']}"]
    if data["one_stream"]:
        out += ["", "(a) One stream against do_sad on the whole signal (x-RT; ratio = stream speed / do_sad speed):", ""]
        out.append(
            table(
                ["audio", "length", "block", "do_sad x-RT", "stream x-RT", "ratio", "live frames x-RT"],
                [
                    [r["audio"], f"{r['seconds']:g} s", r["block"], f"{r['do_sad_xrt']:.0f}",
                     f"{r['stream_xrt']:.0f}", f"{r['ratio']:.2f}", f"{r['live_frames_xrt']:.0f}"]
                    for r in data["one_stream"]
                ],
            )
        )
    c = data["concurrent"]
    n = c["threads"]
    out += [
        "",
        f"(b) {c['streams']} concurrent 16 kHz streams of {c['audio_seconds']:g} s per thread, 20 ms blocks "
        f"(load average {data['load_average']}):",
        "",
        table(
            ["feeds", "1 thread: streams in real time", "keeps up with all", f"{n} threads: streams",
             f"speed-up of {n} threads"],
            [
                [name, f"{f['one_core_streams_real_time']:.0f}", str(f["one_core_keeps_up"]),
                 f"{f['threads_streams_real_time']:.0f}", f"{f['speed_up']:.2f}"]
                for name, f in c["feeds"].items()
            ]
            + [
                [f"ceiling, {n} processes: {name}", f"{p['one']:.0f}", "", f"{p['all']:.0f}",
                 f"{p['all'] / p['one']:.2f}"]
                for name, p in c["processes"].items()
            ],
        ),
    ]
    return "\n".join(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the single-stream signals")
    parser.add_argument("--streams", type=int, default=500, help="concurrent streams per core (b)")
    parser.add_argument("--stream-seconds", type=float, default=10.0, help="audio per concurrent stream (b)")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--concurrent-repeats", type=int, default=2, help="repeats of (b)")
    parser.add_argument("--skip-single", action="store_true", help="run (b) only")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    data: dict[str, Any] = {"machine": machine(), "one_stream": []}
    if not args.skip_single:
        signals = {"speech (espeak)": espeak_speech(args.seconds), "speech-like": speech_like(args.seconds)}
        for name, samples in signals.items():
            data["one_stream"] += one_stream(name, samples, args.repeats)
    data["concurrent_audio"] = "speech (espeak)"
    data["load_average"] = " ".join(f"{load:.1f}" for load in os.getloadavg())
    data["concurrent"] = concurrent_streams(
        espeak_speech(args.stream_seconds), args.streams, args.threads, args.concurrent_repeats
    )
    print(report(data))
    if args.json:
        args.json.write_text(json.dumps(data, indent=2))


if __name__ == "__main__":
    main()
