# Sourced by the build scripts: where the checkout and its build folder are,
# how many compile jobs to run (KORVANEL_JOBS, else every core), and which
# cmake and ctest to use (the venv's, which scripts/test.sh installs at the
# version the project needs, else the system's).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KORVANEL_BUILD_DIR:-$root/build}"
jobs="${KORVANEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake="cmake"
ctest="ctest"
if [ -x "$build/venv/bin/cmake" ]; then
  cmake="$build/venv/bin/cmake"
  ctest="$build/venv/bin/ctest"
fi
