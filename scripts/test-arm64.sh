#!/usr/bin/env bash
# Cross-builds the C++ test suite for 64-bit ARM Linux (aarch64, where the
# kernels' vector code becomes NEON) with Debian's g++-aarch64-linux-gnu,
# and runs it under qemu-aarch64 with the cross sysroot: every fast-vs-plain
# comparison, and the table of recorded answers (test_platform_answers),
# which must come out bit for bit as on x86-64.
#
# Emulation is twenty to thirty times slower than the machine, so a few of the
# heaviest cases are left out here; each still runs natively in
# scripts/test.sh, and every test that compares the fast path with the plain
# one runs here for at least one input (see emulation_skips).
# Usage: scripts/test-arm64.sh   (KORVANEL_JOBS: parallel jobs; KORVANEL_BUILD_DIR: build folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_root="${KORVANEL_BUILD_DIR:-$root/build}"
build="$build_root/arm64"
jobs="${KORVANEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
triple=aarch64-linux-gnu
export QEMU_LD_PREFIX="/usr/$triple"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    "g++-$triple" qemu-user googletest >/dev/null
fi
# CMake and Ninja: those of the project's venv (scripts/test.sh) when there is one.
if [ -x "$build_root/venv/bin/cmake" ]; then PATH="$build_root/venv/bin:$PATH"; fi
for tool in "$triple-g++" qemu-aarch64 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "error: $tool not found (g++-$triple and qemu-aarch64 come with" \
    "Debian's g++-$triple and qemu-user; cmake and ninja with scripts/test.sh)" >&2; exit 1; }
done
[ -d /usr/src/googletest ] || { echo "error: /usr/src/googletest not found (install googletest)" >&2; exit 1; }

toolchain="$root/cmake/$triple.cmake"
configure() {
  cmake -S "$root" -B "$build/cpp" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKORVANEL_TARGET_PREFIX="$gtest" \
    -DCMAKE_BUILD_TYPE=Release -DKORVANEL_WERROR=ON "$@" >/dev/null
}

echo "== cross build, with GoogleTest for $triple"
# GoogleTest comes from Debian's source package, built once per build
# folder beside the core library (the tests need it at configure time); its
# own speed does not matter, so it is compiled without optimisation.
gtest="$build/gtest"
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  (cmake -S /usr/src/googletest -B "$build/gtest-build" -G Ninja -Wno-deprecated -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
     -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O0 -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
     -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null \
   && cmake --build "$build/gtest-build" -j "$jobs" >/dev/null && cmake --install "$build/gtest-build" >/dev/null) &
  gtest_build=$!
  configure -DKORVANEL_BUILD_TESTS=OFF
  cmake --build "$build/cpp" -j "$jobs" --target korvanel_core
  wait "$gtest_build"
fi
configure -DKORVANEL_BUILD_TESTS=ON
cmake --build "$build/cpp" -j "$jobs"

# Left out under emulation (gtest patterns), each for its cost. A renamed
# test is no longer left out: the run gets slower, never thinner.
many_limits='Inputs/FastPathTest.SameTraceSegmentsAndResultAtManyLimits'
tuned='ConfigsBySignals/TunedConfigTest.FastPathEqualsPlainPath'
shipped='Signals/ShippedConfigTest.SameAsRunDetection'
chunking='Signals/StreamChunkingTest.EveryChunkingGivesTheWholeSignalSegments'
emulation_skips=(
  # do_sad on thirty minutes of audio (an overflow and drift check, no path comparison).
  'LongInputTest.*'
  # Comparisons over a table of signals: a few signals each (kept in own_jobs below).
  "$many_limits/*" "$tuned/*" "$shipped/*" "$chunking/*"
  # The division by 3 on 40 million inputs: both builds here divide with the
  # divider, whose quotients are IEEE's (x86-64 builds that do not are checked natively).
  'Kernels/EveryKernelTest.ThirdsAreCorrectlyRounded/*'
  # Failing every allocation of the plain path in turn (the fast path's and do_sad's stay).
  'WholeCalls/AllocationFailureTest.*/runDetection_plain_traced'
  # The naive DFT of 2048 points in long double, which is software quad precision here.
  'Sizes/TransformVsNaiveDft.RandomComplexInput/5'
  # The plain path against the table: the fast path is checked against it, and
  # against the plain path by the comparisons above.
  'Table/PlatformAnswers.PlainPathMatchesTheRecordedTable/*'
  # A stream's latency and memory bounds: frame bookkeeping, the same on every machine.
  'StreamLatencyTest.SegmentsComeOutWithinTheBound' 'StreamLatencyTest.TentativeOnsetComesWithinTheBound'
  'StreamMemoryTest.BufferedSamplesStayBounded'
)
# Jobs of their own ("executable filter"), run beside the rest of their
# executable: the cases of a minute or more, and the signals kept from the
# tables above (speech, and every tuned configuration on syllables).
own_jobs=(
  'test_fast_path FastPathLongInputTest.*'
  "test_fast_path $many_limits/voiced"
  "test_configured_detection $tuned/*_syllables:$shipped/syllables"
  "test_speech_stream $chunking/syllables:$chunking/length_16001"
)
longest_first=(test_fast_path test_speech_stream test_configured_detection test_platform_answers test_extreme_input)

echo "== tests under qemu-aarch64 ($jobs at a time)"
bin="$build/cpp/tests/cpp"
logs="$build/logs"
rm -rf "$logs" && mkdir -p "$logs"
executables=("${longest_first[@]}")
for exe in "$bin"/test_*; do
  name="$(basename "$exe")"
  [ -f "$exe" ] && [ -x "$exe" ] && [[ " ${longest_first[*]} " != *" $name "* ]] && executables+=("$name")
done
for exe in "${executables[@]}"; do
  [ -x "$bin/$exe" ] || { echo "error: $bin/$exe was not built" >&2; exit 1; }
done
if ! readelf -h "$bin/test_fast_path" | grep -q AArch64; then
  echo "error: $bin/test_fast_path is not an AArch64 executable" >&2
  exit 1
fi
jobfile="$logs/jobs"
printf '%s\n' "${own_jobs[@]}" >"$jobfile"
for exe in "${executables[@]}"; do
  negative="$(IFS=:; echo "${emulation_skips[*]}")"
  for job in "${own_jobs[@]}"; do
    [ "${job%% *}" = "$exe" ] && negative+=":${job#* }"
  done
  echo "$exe *-$negative" >>"$jobfile"
done

run_job() {
  local exe="${1%% *}" filter="${1#* }" log start=$SECONDS label
  log="$logs/$(echo "$1" | md5sum | cut -c1-12).log"
  label="$exe $filter"
  [[ "$filter" == '*-'* ]] && label="$exe (all but the emulation skips)"
  if qemu-aarch64 "$bin/$exe" --gtest_filter="$filter" >"$log" 2>&1; then
    echo "passed $(grep -oE '^\[  PASSED  \] [0-9]+' "$log" | grep -oE '[0-9]+$') tests in $((SECONDS - start)) s: $label"
  else
    echo "FAILED after $((SECONDS - start)) s: $label"
    cat "$log"
    return 1
  fi
}
export -f run_job
export bin logs
xargs -d '\n' -P "$jobs" -I{} bash -c 'run_job "$1"' _ {} <"$jobfile"
