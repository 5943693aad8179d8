#!/usr/bin/env bash
# Installs a built wheel (default: the newest in dist/) into a fresh virtual
# environment, with pip allowed binary packages only and every compiler
# replaced by /bin/false, so nothing can be compiled on the way; then runs
# the Python test suite against the installed package, not the checkout.
# Usage: scripts/test-wheel.sh [WHEEL] [PYTEST_ARGS...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVANEL_BUILD_DIR:-$root/build}"
wheel="${1:-$(ls -t "$root"/dist/korvanel-*.whl 2>/dev/null | head -n 1)}"
[ $# -gt 0 ] && shift
if [ ! -f "$wheel" ]; then
  echo "error: no wheel (build one with scripts/build-wheel.sh)" >&2
  exit 1
fi
venv="$build/wheel-venv"
rm -rf "$venv"
"$("$root/scripts/find-python.sh")" -m venv "$venv"

echo "== installing $(basename "$wheel") without a compiler"
export CC=/bin/false CXX=/bin/false
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet --only-binary=:all: "$wheel[test,audio,plot,lint]"

# The modules must come from the venv: run from outside the checkout.
(cd / && "$venv/bin/python" - "$venv" <<'PY'
import os, sys
import korvanel, korvanel_tools, korvanel_tools._native
venv = os.path.realpath(sys.argv[1])
for module in (korvanel, korvanel_tools, korvanel_tools._native):
    if not os.path.realpath(module.__file__).startswith(venv + os.sep):
        sys.exit(f"{module.__name__} comes from {module.__file__}, not from the wheel in {venv}")
    print(f"{module.__name__}: {module.__file__}")
PY
)

echo "== Python tests against the installed wheel"
# pytest (not python -m pytest) keeps the checkout's folder off sys.path;
# the checkout supplies only the tests and their configuration.
(cd "$root" && "$venv/bin/pytest" -p no:cacheprovider tests/python "$@")
