#!/usr/bin/env bash
# Sets up the project in a CPython 3.12 virtual environment and runs the
# korvanel command on the bundled example recording. Extra arguments go to
# the command, e.g. `scripts/run-example.sh --format json`.
# KORVANEL_VENV names an environment where the project is installed already;
# the setup is then skipped.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${KORVANEL_VENV:-}"
if [ -z "$venv" ]; then
  venv="${KORVANEL_BUILD_DIR:-$root/build}/venv"
  # WAV needs no extras.
  "$root/scripts/setup-venv.sh" "$venv"
fi
"$venv/bin/korvanel" "$root/examples/speech.wav" "$@"
