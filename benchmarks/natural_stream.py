"""The `natural` preset read in blocks, against `exact` and silero-vad, on one core.

For a 16 kHz mono 16-bit WAV of the bundled speech repeated (60 minutes by
default), side by side in one run, each in a fresh process pinned to one
core (the last of this process's affinity, or --core):

- `korvanel -f json --preset exact FILE` and `--preset natural FILE`: wall
  time and peak memory (max RSS); natural streams the file through its
  cell-by-cell decision in 30 s steps;
- the same samples through `detect(..., preset="natural")` on the whole
  signal at once (the samples read with the standard library), whose
  segments the command's must equal;
- `Stream(preset="natural")` fed 20 ms blocks with its live step (0.5 s),
  the first --live-minutes only;
- silero-vad's bundled ONNX model on onnxruntime (one thread, 512-sample
  chunks), the first --silero-minutes only, when both are installed
  (`pip install onnxruntime; pip install --no-deps silero-vad`).

Speeds are x real time; the ratios are natural's over exact's and over
silero-vad's. Figures are minimums over the rounds (peak memory: the maximum).

    taskset -c 0,1 python benchmarks/natural_stream.py [--rounds N] [--minutes M]
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path


sys.path.insert(0, str(Path(__file__).resolve().parent))
from file_input import COMMAND, measure, write_wav  # noqa: E402

READ = """
import sys, time, wave
import numpy as np
with wave.open(sys.argv[1], "rb") as file:
    samples = np.frombuffer(file.readframes(file.getnframes()), "<i2")
"""

WHOLE = (
    READ
    + """
import json, korvanel_tools
found = korvanel_tools.detect(samples, 16000, preset="natural")
print(json.dumps([[s.start, s.end, s.level] for s in found.segments]))
"""
)

LIVE = (
    READ
    + """
from korvanel_tools import Stream
samples = samples[: int(float(sys.argv[2]) * 60 * 16000)]
started = time.perf_counter()
with Stream(preset="natural") as stream:
    for at in range(0, samples.size, 320):
        stream.feed(samples[at : at + 320])
print(samples.size / 16000 / (time.perf_counter() - started))
"""
)

SILERO = (
    READ
    + """
import importlib.util
from pathlib import Path
import onnxruntime
package = importlib.util.find_spec("silero_vad")
model = Path(next(iter(package.submodule_search_locations))) / "data" / "silero_vad.onnx"
options = onnxruntime.SessionOptions()
options.intra_op_num_threads = options.inter_op_num_threads = 1
session = onnxruntime.InferenceSession(str(model), options, providers=["CPUExecutionProvider"])
audio = samples[: int(float(sys.argv[2]) * 60 * 16000)].astype(np.float32) / 32768.0
chunk, width = 512, 64
started = time.perf_counter()
state = np.zeros((2, 1, 128), dtype=np.float32)
context = np.zeros((1, width), dtype=np.float32)
rate = np.array(16000, dtype=np.int64)
for start in range(0, audio.size - chunk + 1, chunk):
    x = np.concatenate([context, audio[None, start : start + chunk]], axis=1)
    _, state = session.run(None, {"input": x, "state": state, "sr": rate})
    context = x[:, -width:]
print(audio.size / 16000 / (time.perf_counter() - started))
"""
)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--live-minutes", type=float, default=5.0)
    parser.add_argument("--silero-minutes", type=float, default=5.0)
    parser.add_argument("--core", type=int, default=sorted(os.sched_getaffinity(0))[-1])
    args = parser.parse_args()
    silero = importlib.util.find_spec("silero_vad") and importlib.util.find_spec("onnxruntime")
    folder = Path(tempfile.mkdtemp(prefix="korvanel-natural-"))
    try:
        path = folder / "speech.wav"
        write_wav(path, args.minutes * 60)
        timed = {
            "command, exact": [str(COMMAND), "-f", "json", "--preset", "exact", str(path)],
            "command, natural": [str(COMMAND), "-f", "json", "--preset", "natural", str(path)],
            "detect natural, whole signal": [sys.executable, "-c", WHOLE, str(path)],
        }
        wall = {name: float("inf") for name in timed}
        peak = dict.fromkeys(timed, 0.0)
        outputs: dict[str, str] = {}
        live, peer = 0.0, 0.0
        for _ in range(args.rounds):  # interleaved, so that load changes hit all alike
            for name, command in timed.items():
                elapsed, rss, outputs[name] = measure(command, args.core)
                wall[name], peak[name] = min(wall[name], elapsed), max(peak[name], rss)
            live = max(live, float(measure([sys.executable, "-c", LIVE, str(path), str(args.live_minutes)], args.core)[2]))
            if silero:
                command = [sys.executable, "-c", SILERO, str(path), str(args.silero_minutes)]
                peer = max(peer, float(measure(command, args.core)[2]))
        streamed = [[s["start"], s["end"], s["level"]] for s in json.loads(outputs["command, natural"])["segments"]]
        same = streamed == json.loads(outputs["detect natural, whole signal"])
        seconds = args.minutes * 60
        print(f"{args.minutes:g} min of 16 kHz mono 16-bit WAV, core {args.core}, {args.rounds} rounds")
        for name in timed:
            print(f"  {name:<30} {wall[name]:7.2f} s  {seconds / wall[name]:6.0f}x RT  peak {peak[name]:7.1f} MB")
        print(f"  {'Stream natural, 20 ms blocks':<30} {'':9}  {live:6.0f}x RT  (first {args.live_minutes:g} min)")
        if silero:
            print(f"  {'silero-vad, ONNX, 1 thread':<30} {'':9}  {peer:6.0f}x RT  (first {args.silero_minutes:g} min)")
        else:
            print("  silero-vad: not installed (pip install onnxruntime; pip install --no-deps silero-vad)")
        print(f"  the command's natural segments equal the whole signal's: {same} ({len(streamed)} segments)")
        ratio = wall["command, exact"] / wall["command, natural"]
        print(f"  natural / exact speed = {ratio:.2f}")
        if silero:
            print(f"  natural / silero-vad speed = {seconds / wall['command, natural'] / peer:.1f}")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
