#!/usr/bin/env bash
# Builds the core in the scalar form (-DKORVANEL_SIMD=OFF: no vector
# extensions and no per-ISA kernel builds, as for an architecture or compiler
# without them), checks that it holds no AVX code, and runs under CTest the
# C++ tests that go through the kernels: the fast path must give the plain
# path's bits and the recorded answers there too. The option changes nothing
# but the kernels, so the tests of the plain subsystems are left to the
# normal build.
set -euo pipefail
source "$(dirname "$0")/build-env.sh"
out="$build/scalar"

kernel_tests=(test_fast_path test_platform_answers test_configured_detection test_speech_stream test_allocation_failure
              test_decision)

echo "== scalar build (KORVANEL_SIMD=OFF)"
"$cmake" -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANEL_SIMD=OFF \
  -DKORVANEL_BUILD_TESTS=ON -DKORVANEL_BUILD_PYTHON=OFF -DKORVANEL_WERROR=ON >/dev/null
if ! grep -q '^KORVANEL_SIMD:BOOL=OFF' "$out/CMakeCache.txt"; then
  echo "error: this checkout has no KORVANEL_SIMD option" >&2
  exit 1
fi
"$cmake" --build "$out" -j "$jobs" --target korvanel_core "${kernel_tests[@]}"

# The x86-64 baseline keeps scalar doubles in xmm registers; ymm and zmm
# registers appear only in AVX code: in the core or in the cell decision's
# objects, which stay outside it.
objects=("$out/libkorvanel_core.a" "$out"/CMakeFiles/korvanel_decision.dir/decision/*.o)
if [ "$(uname -m)" = x86_64 ] && objdump -d "${objects[@]}" | grep -qE '%[yz]mm[0-9]'; then
  echo "error: the scalar build holds AVX code:" >&2
  objdump -d "${objects[@]}" | grep -E '%[yz]mm[0-9]' | head -n 5 >&2
  exit 1
fi

# The executables not built are listed by CTest as <name>_NOT_BUILT.
(cd "$out" && "$ctest" --output-on-failure -j "$jobs" -E '_NOT_BUILT$')
