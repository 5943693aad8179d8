"""Speed of korvanel_tools.Stream on live audio, against do_sad on the whole signal.

(a) One stream fed 20 ms, 100 ms and 1 s blocks: x-real-time of the stream
    and of korvanel.do_sad on the whole signal, measured side by side in the
    same run, and their ratio.
(b) Concurrent 16 kHz streams, each fed 20 ms blocks in turn: how many one
    core keeps up with in real time (the audio seconds it processes per
    second, times the streams, over the streams' seconds), and the aggregate
    of 8 threads, each with its own streams.

    python benchmarks/stream_benchmark.py [--seconds 60] [--streams 500] [--threads 8] [--json out.json]

x-RT is seconds of audio per second of computing; figures are the best of
the repeats. Nothing here is an assertion: it reports.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from pathlib import Path
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import korvanel  # noqa: E402
from korvanel_tools import Stream  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_benchmarks import best_seconds, espeak_speech, machine, speech_like, table  # noqa: E402

RATE = 16000
BLOCKS = {"20 ms": 320, "100 ms": 1600, "1 s": 16000}


def blocks_of(samples: np.ndarray, size: int) -> list[np.ndarray]:
    return [samples[i : i + size] for i in range(0, samples.size, size)]


def stream_through(blocks: list[np.ndarray]) -> tuple[int, ...]:
    stream = Stream()
    for block in blocks:
        stream.feed(block)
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
        whole, streamed = float("inf"), float("inf")
        for _ in range(repeats):
            whole = min(whole, best_seconds(lambda: korvanel.do_sad(samples, samples.size), 1))
            streamed = min(streamed, best_seconds(lambda blocks=blocks: stream_through(blocks), 1))
        rows.append(
            {
                "audio": name,
                "seconds": seconds,
                "block": label,
                "do_sad_xrt": seconds / whole,
                "stream_xrt": seconds / streamed,
                "ratio": whole / streamed,
            }
        )
    return rows


def run_streams(signals: list[np.ndarray], block: int) -> float:
    """Feeds every signal to its own stream, block by block in turn; returns the wall time."""
    streams = [Stream() for _ in signals]
    blocked = [blocks_of(s, block) for s in signals]
    start = time.perf_counter()
    for step in range(len(blocked[0])):
        for stream, blocks in zip(streams, blocked, strict=True):
            stream.feed(blocks[step])
    for stream in streams:
        stream.finish()
    return time.perf_counter() - start


def concurrent_streams(samples: np.ndarray, count: int, threads: int) -> dict[str, Any]:
    seconds = samples.size / RATE
    per_thread = [[np.roll(samples, 7919 * (t * count + i)) for i in range(count)] for t in range(threads)]
    one_core = run_streams(per_thread[0], BLOCKS["20 ms"])
    walls: list[float] = [0.0] * threads

    def work(t: int) -> None:
        walls[t] = run_streams(per_thread[t], BLOCKS["20 ms"])

    start = time.perf_counter()
    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    wall = time.perf_counter() - start
    return {
        "streams": count,
        "audio_seconds": seconds,
        "one_core_streams_real_time": count * seconds / one_core,
        "one_core_keeps_up": one_core <= seconds,
        "threads": threads,
        "threads_streams_real_time": threads * count * seconds / wall,
        "threads_per_thread": threads * count * seconds / wall / threads,
    }


def report(data: dict[str, Any]) -> str:
    m = data["machine"]
    out = [f"Machine: {m['cpu']}, {m['cores']} logical cores, CPython {m['python']}", ""]
    out.append("(a) One stream against do_sad on the whole signal (x-RT; ratio = stream speed / do_sad speed):")
    out.append("")
    out.append(
        table(
            ["audio", "length", "block", "do_sad x-RT", "stream x-RT", "ratio"],
            [
                [r["audio"], f"{r['seconds']:g} s", r["block"], f"{r['do_sad_xrt']:.0f}", f"{r['stream_xrt']:.0f}",
                 f"{r['ratio']:.2f}"]
                for r in data["one_stream"]
            ],
        )
    )
    c = data["concurrent"]
    out += [
        "",
        f"(b) {c['streams']} concurrent 16 kHz streams of {c['audio_seconds']:g} s, 20 ms blocks:",
        "",
        table(
            ["audio", "streams one core runs in real time", "keeps up with all", f"{c['threads']} threads: streams",
             "per thread"],
            [[data["concurrent_audio"], f"{c['one_core_streams_real_time']:.0f}", str(c["one_core_keeps_up"]),
              f"{c['threads_streams_real_time']:.0f}", f"{c['threads_per_thread']:.0f}"]],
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
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    signals = {"speech (espeak)": espeak_speech(args.seconds), "speech-like": speech_like(args.seconds)}
    data: dict[str, Any] = {"machine": machine(), "one_stream": []}
    for name, samples in signals.items():
        data["one_stream"] += one_stream(name, samples, args.repeats)
    data["concurrent_audio"] = "speech (espeak)"
    data["concurrent"] = concurrent_streams(espeak_speech(args.stream_seconds), args.streams, args.threads)
    print(report(data))
    if args.json:
        args.json.write_text(json.dumps(data, indent=2))


if __name__ == "__main__":
    main()
