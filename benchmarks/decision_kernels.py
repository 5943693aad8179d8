"""The natural preset's cell-decision kernels under each build, side by side.

Takes the native calls of one `detect(..., preset="natural")` on --minutes of
the bundled speech repeated (the band powers, the network's features and
log-odds, vibrato's correlations), then times each again, minimum of
--repeats, in a process of its own pinned to one core (the last of this
process's affinity, or --core) for every KORVANEL_KERNEL build this
processor runs. Times in ms; the ratios are each build's speed over the
baseline's.

    taskset -c 3,4 python benchmarks/decision_kernels.py [--core 4] [--minutes 1]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

BUILDS = ("baseline", "avx2", "avx512", "neon")
KERNELS = ("band powers", "network", "vibrato")

TIMED = """
import json, sys, time, wave
import numpy as np
import korvanel_tools
from korvanel_tools import _native
from korvanel_tools.refine import speech_model

with wave.open(sys.argv[1], "rb") as file:
    speech = np.frombuffer(file.readframes(file.getnframes()), "<i2")
size = int(float(sys.argv[2]) * 60 * 16000)
samples = np.tile(speech, size // speech.size + 1)[:size].copy()
network = speech_model.NETWORK
calls = {"band powers": [], "network": [], "vibrato": []}

def taking(name, call):
    def taken(*args):
        calls[name].append(args)
        return call(*args)
    return taken

class TakenNetwork:
    logits = staticmethod(taking("network", network.logits))

band_powers, worst_correlations = _native.band_powers, _native.worst_correlations
_native.band_powers = taking("band powers", band_powers)
_native.worst_correlations = taking("vibrato", worst_correlations)
speech_model.NETWORK = TakenNetwork()
korvanel_tools.detect(samples, 16000, preset="natural")
_native.band_powers, _native.worst_correlations = band_powers, worst_correlations
speech_model.NETWORK = network

def fastest(call, argument_lists):
    times = []
    for _ in range(int(sys.argv[3])):
        start = time.perf_counter()
        for args in argument_lists:
            call(*args)
        times.append(time.perf_counter() - start)
    return min(times) * 1e3

native = {"band powers": band_powers, "network": network.logits, "vibrato": worst_correlations}
print(json.dumps({name: fastest(native[name], calls[name]) for name in calls}))
"""


def timed(build: str, core: int, minutes: float, repeats: int) -> dict[str, float] | None:
    speech = Path(__file__).resolve().parent.parent / "examples" / "speech.wav"
    env = {**os.environ, "KORVANEL_KERNEL": build}
    command = [sys.executable, "-c", TIMED, str(speech), str(minutes), str(repeats)]
    done = subprocess.run(["taskset", "-c", str(core), *command], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        return None  # a build this processor lacks is refused by name
    times: dict[str, float] = json.loads(done.stdout.splitlines()[-1])
    return times


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--minutes", type=float, default=1.0)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--core", type=int, default=sorted(os.sched_getaffinity(0))[-1])
    args = parser.parse_args()
    results = {build: timed(build, args.core, args.minutes, args.repeats) for build in BUILDS}
    baseline = results["baseline"]
    print(f"{args.minutes:g} min of the bundled speech, core {args.core}, minimum of {args.repeats}")
    print(f"  {'build':10}" + "".join(f"{name:>22}" for name in KERNELS))
    for build, times in results.items():
        if times is None:
            continue
        cells = "".join(
            f"{times[name]:9.2f} ms ({baseline[name] / times[name] if baseline else 0.0:4.1f}x)"
            for name in KERNELS
        )
        print(f"  {build:10}{cells}")


if __name__ == "__main__":
    main()
