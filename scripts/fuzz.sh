#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and Undefined-
# BehaviorSanitizer and runs both side by side for a bounded time, starting
# from the committed seed corpus (new inputs go to a working corpus in the
# build folder). Any crash, sanitizer report or broken invariant fails.
# Usage: scripts/fuzz.sh [SECONDS per target, default 60] [WORKERS per target, default 3]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVANEL_BUILD_DIR:-$root/build}"
venv="$build/venv"
out="$build/fuzz"
seconds="${1:-60}"
workers="${2:-3}"
jobs="${KORVANEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake="$(command -v cmake || true)"
[ -x "$venv/bin/cmake" ] && cmake="$venv/bin/cmake"

echo "== fuzz targets (clang, address,undefined)"
CXX=clang++ "$cmake" -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANEL_BUILD_FUZZERS=ON -DKORVANEL_SANITIZE=address,undefined >/dev/null
"$cmake" --build "$out" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
pids=()
for target in fuzz_detection fuzz_paths; do
  work="$out/corpus/$target"
  mkdir -p "$work" "$out/artifacts/$target"
  echo "== $target: ${seconds}s, $workers workers"
  "$out/fuzz/$target" -fork="$workers" -max_total_time="$seconds" -max_len=256 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$target/" "$work" "$root/fuzz/corpus" >"$out/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  target=$([ "$i" = 0 ] && echo fuzz_detection || echo fuzz_paths)
  if ! wait "${pids[$i]}"; then
    status=1
    echo "!! $target failed:"
    tail -60 "$out/$target.log"
  fi
  grep -E "^#[0-9]+: cov|INFO: fuzzed for|stat::|DONE" "$out/$target.log" | tail -3 | sed "s/^/$target: /"
done
exit "$status"
