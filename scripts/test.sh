#!/usr/bin/env bash
# Builds everything from this checkout and runs the whole test suite:
# the C++ unit tests under CTest, then the Python tests with pytest against
# the installed module.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVANEL_BUILD_DIR:-$root/build}"
venv="$build/venv"
jobs="$(nproc 2>/dev/null || echo 2)"

# GoogleTest for the C++ tests: Debian's package, installed when missing (as
# CI does; apt-get waits for dpkg's lock), or the line that installs it.
if [ ! -f /usr/include/gtest/gtest.h ]; then
  if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    echo "== Installing GoogleTest (libgtest-dev)"
    apt-get -o DPkg::Lock::Timeout=300 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq libgtest-dev g++ >/dev/null
  else
    echo "GoogleTest is missing: install it (Debian: sudo apt-get install libgtest-dev) and run again" >&2
    exit 1
  fi
fi

# audio and plot run the optional-format tests; lint brings mypy and ruff.
"$root/scripts/setup-venv.sh" "$venv" test,audio,plot,lint
"$venv/bin/python" -m pip install --quiet "cmake>=3.20" ninja

echo "== C++ unit tests"
"$venv/bin/cmake" -S "$root" -B "$build/cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKORVANEL_BUILD_TESTS=ON -DKORVANEL_BUILD_PYTHON=OFF -DKORVANEL_WERROR=ON >/dev/null
"$venv/bin/cmake" --build "$build/cpp" -j "$jobs"
(cd "$build/cpp" && "$venv/bin/ctest" --output-on-failure -j "$jobs")

echo "== Static checks of korvanel_tools"
(cd "$root" && "$venv/bin/python" -m mypy && "$venv/bin/python" -m ruff check --quiet \
  && "$venv/bin/python" -m ruff format --check --quiet)

echo "== Python tests"
(cd "$root" && "$venv/bin/python" -m pytest tests/python "$@")
