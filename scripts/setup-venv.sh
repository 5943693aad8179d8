#!/usr/bin/env bash
# Creates (or reuses) the project's CPython 3.12 virtual environment and
# installs the project into it with the given extras, e.g. `test`.
# Usage: scripts/setup-venv.sh VENV_DIR [EXTRA,...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="$1"
extras="${2:-}"
python="$("$root/scripts/find-python.sh")"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --upgrade pip
target="$root"
[ -n "$extras" ] && target="$root[$extras]"
"$venv/bin/python" -m pip install --quiet "$target"
