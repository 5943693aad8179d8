#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and Undefined-
# BehaviorSanitizer and runs both side by side for a bounded time, starting
# from the committed seed corpus (new inputs go to a working corpus in the
# build folder); alongside them the atheris target fuzz/fuzz_boundary.py
# drives the installed korvanel module (from scripts/test.sh's venv) with
# arbitrary Python objects. Any crash, sanitizer report or broken invariant
# fails.
# Usage: scripts/fuzz.sh [SECONDS per target, default 60] [WORKERS per target, default 3]
set -euo pipefail
source "$(dirname "$0")/build-env.sh"
venv="$build/venv"
out="$build/fuzz"
seconds="${1:-60}"
workers="${2:-3}"

echo "== fuzz targets (clang, address,undefined)"
CXX=clang++ "$cmake" -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANEL_BUILD_FUZZERS=ON -DKORVANEL_SANITIZE=address,undefined >/dev/null
"$cmake" --build "$out" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== seed corpus, once through each target"
(cd "$out" && "$(dirname "$cmake")/ctest" --output-on-failure)
pids=()
targets=(fuzz_detection fuzz_paths)
if [ -x "$venv/bin/python" ]; then
  "$venv/bin/python" -m pip install --quiet atheris
  mkdir -p "$out/corpus/fuzz_boundary" "$out/artifacts/fuzz_boundary"
  echo "== fuzz_boundary (atheris): ${seconds}s"
  (cd "$out" && "$venv/bin/python" "$root/fuzz/fuzz_boundary.py" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/fuzz_boundary/" "$out/corpus/fuzz_boundary") >"$out/fuzz_boundary.log" 2>&1 &
  pids+=($!)
  targets=(fuzz_boundary "${targets[@]}")
fi
# Each libFuzzer target runs as $workers independent processes that share
# one working corpus (-jobs), each with its own log in $out/logs/$target.
for target in fuzz_detection fuzz_paths; do
  work="$out/corpus/$target"
  logs="$out/logs/$target"
  rm -rf "$logs"
  mkdir -p "$work" "$logs" "$out/artifacts/$target"
  echo "== $target: ${seconds}s, $workers workers"
  (cd "$logs" && "$out/fuzz/$target" -jobs="$workers" -workers="$workers" -max_total_time="$seconds" -max_len=256 \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$out/artifacts/$target/" "$work" "$root/fuzz/corpus") \
    >"$out/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  target="${targets[$i]}"
  wait "${pids[$i]}" || status=1
  logfiles=("$out/$target.log")
  [ -d "$out/logs/$target" ] && logfiles=("$out/logs/$target"/fuzz-*.log)
  if grep -qE "ERROR: |runtime error|invariant broken|paths differ|Traceback" "${logfiles[@]}"; then
    status=1
    echo "!! $target failed:"
    tail -n 60 "${logfiles[@]}"
  fi
  for log in "${logfiles[@]}"; do
    grep -E "^#[0-9]+.*DONE" "$log" | tail -1 | sed "s|^|$target $(basename "$log"): |"
  done
done
[ "$status" = 0 ] && echo "fuzzing: no faults" || echo "fuzzing: FAILED"
exit "$status"
