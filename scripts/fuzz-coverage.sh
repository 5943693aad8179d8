#!/usr/bin/env bash
# Line and branch coverage of the core reached by the fuzz corpora: builds
# the fuzz targets with clang source-based coverage (no sanitizers), runs
# each target once over the committed seeds plus the working corpus that
# scripts/fuzz.sh grew, and prints llvm-cov's report for the core's files.
# Usage: scripts/fuzz-coverage.sh [extra corpus dirs...]
set -euo pipefail
source "$(dirname "$0")/build-env.sh"
out="$build/fuzz-coverage"
profdata="$(command -v llvm-profdata-14 || command -v llvm-profdata)"
cov="$(command -v llvm-cov-14 || command -v llvm-cov)"

CXX=clang++ "$cmake" -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANEL_BUILD_FUZZERS=ON \
  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" >/dev/null
"$cmake" --build "$out" -j "$jobs" >/dev/null
rm -f "$out"/*.profraw
for target in fuzz_detection fuzz_paths; do
  corpora=("$root/fuzz/corpus")
  [ -d "$build/fuzz/corpus/$target" ] && corpora+=("$build/fuzz/corpus/$target")
  LLVM_PROFILE_FILE="$out/$target.profraw" "$out/fuzz/$target" -runs=0 "${corpora[@]}" "$@" 2>&1 | grep -E "INITED|DONE" | tail -1
done
"$profdata" merge -sparse "$out"/*.profraw -o "$out/corpus.profdata"
"$cov" report "$out/fuzz/fuzz_detection" -object "$out/fuzz/fuzz_paths" -instr-profile="$out/corpus.profdata" \
  "$root/config" "$root/spectral" "$root/pitch" "$root/segmentation" "$root/pipeline"
