#!/usr/bin/env bash
# Sets up the project in a CPython 3.12 virtual environment and runs the
# detector on the bundled example recording.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${KORVANEL_BUILD_DIR:-$root/build}/venv"
"$root/scripts/setup-venv.sh" "$venv"
"$venv/bin/python" - "$root/examples/speech.wav" <<'PY'
import array
import sys
import wave

import korvanel

with wave.open(sys.argv[1], "rb") as wav:
    samples = array.array("h", wav.readframes(wav.getnframes()))
result = korvanel.do_sad(list(samples), len(samples))
print(f"{sys.argv[1]}: do_sad -> {result}")
if len(result) == 3:
    start, end, level = result
    print(f"speech from {start / 16000:.3f} s to {end / 16000:.3f} s, mean level {level}")
else:
    print("no speech found")
PY
