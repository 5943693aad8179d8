#!/usr/bin/env bash
# Prints the path of a working CPython 3.12 interpreter: `python3.12` on PATH
# when it runs, else the newest one in pyenv's versions folder. Exits 1 with a
# message when there is none.
set -euo pipefail

works() { "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1; }

if [ -n "${KORVANEL_PYTHON:-}" ] && works "$KORVANEL_PYTHON"; then
  echo "$KORVANEL_PYTHON"
  exit 0
fi
if command -v python3.12 >/dev/null 2>&1 && works python3.12; then
  command -v python3.12
  exit 0
fi
pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
for candidate in $(ls -d "$pyenv_root"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V -r); do
  if works "$candidate"; then
    echo "$candidate"
    exit 0
  fi
done
echo "error: CPython 3.12 not found (tried python3.12 on PATH and $pyenv_root/versions/3.12*/bin/python3.12);" \
  "install it or set KORVANEL_PYTHON to its path" >&2
exit 1
