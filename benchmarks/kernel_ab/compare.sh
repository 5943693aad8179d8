#!/usr/bin/env bash
# Times the batched front end's kernel (front_end_ab.cpp; with --stage
# front-end-rows every batch's normalised rows too) or, with --stage
# scoring, the harmonic scoring of loud frames (scoring_ab.cpp), from
# several source trees side by side in one process, best of many short
# rounds each, and says whether each gives the first one's results bit for
# bit. Each
# argument is a git revision of this repository, or "." for the checkout as
# it is, uncommitted changes included. On a shared machine separate runs
# vary by more than most changes to a kernel; side by side they do not.
# Usage: benchmarks/kernel_ab/compare.sh [--stage front-end|front-end-rows|scoring] [--isa avx2|avx512|baseline]
#          [--rounds N] [--frames N] REV...
#   taskset -c 12 benchmarks/kernel_ab/compare.sh HEAD~1 .
#   taskset -c 12 benchmarks/kernel_ab/compare.sh --stage scoring --frames 128 main .
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${KORVANEL_BUILD_DIR:-$root/build}/kernel_ab"
stage=front-end isa=avx2 rounds=300 frames=400
while [ $# -gt 0 ]; do
  case "$1" in
    --stage) stage="$2"; shift 2 ;;
    --isa) isa="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --frames) frames="$2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--stage front-end|front-end-rows|scoring] [--isa avx2|avx512|baseline] [--rounds N] [--frames N] REV..." >&2; exit 2; }
case "$stage" in
  front-end|front-end-rows|scoring) ;;
  *) echo "error: unknown stage '$stage'" >&2; exit 2 ;;
esac
case "$isa" in
  avx2) isa_flags=(-mavx2 -mfma) ;;
  avx512) isa_flags=(-mavx512f) ;;
  baseline) isa_flags=() ;;
  *) echo "error: unknown kernel build '$isa'" >&2; exit 2 ;;
esac
symbol="_ZN8korvanel${#isa}${isa}13kBatchKernelsE"
cmake="cmake"
[ -x "$root/build/venv/bin/cmake" ] && cmake="$root/build/venv/bin/cmake"
jobs=3

# The harness lays the arguments out (front end) or measures the spectra
# (scoring) with this checkout's core.
harness="$([ "$stage" = scoring ] && echo scoring_ab || echo front_end_ab)"
"$cmake" -S "$root" -B "$out/core" -DCMAKE_BUILD_TYPE=Release -DKORVANEL_BUILD_TESTS=OFF \
  -DKORVANEL_BUILD_PYTHON=OFF >/dev/null
"$cmake" --build "$out/core" --target korvanel_core -j "$jobs" >/dev/null
g++ -std=c++20 -O2 -ffp-contract=off -I"$root" -DKORVANEL_EXAMPLES_DIR="\"$root/examples\"" \
  -o "$out/$harness" "$root/benchmarks/kernel_ab/$harness.cpp" "$out/core/libkorvanel_core.a" -ldl

kernel_flags=(-std=c++20 -O3 -DNDEBUG -fPIC -ffp-contract=off -fno-math-errno -Wno-psabi)

# One tree's scoring: its grid, analyzer, kernel choice and every x86 grid
# kernel with the project's flags (CMakeLists.txt), all hidden but the entry.
build_scoring() {
  local tree="$1" so="$2" objects=() source flags
  for source in pitch/harmonic_grid.cpp pitch/pitch_analyzer.cpp simd/kernel_isa.cpp \
    pitch/grid_kernels_baseline.cpp pitch/grid_kernels_avx2.cpp pitch/grid_kernels_avx512.cpp; do
    case "$source" in
      *_avx2.cpp) flags=(-mavx2 -mfma) ;;
      *_avx512.cpp) flags=(-mavx512f) ;;
      *) flags=() ;;
    esac
    g++ "${kernel_flags[@]}" "${flags[@]}" -fvisibility=hidden -I"$tree" -c -o "$so.${source//\//_}.o" "$tree/$source"
    objects+=("$so.${source//\//_}.o")
  done
  g++ "${kernel_flags[@]}" -fvisibility=hidden -I"$tree" -c -o "$so.entry.o" "$root/benchmarks/kernel_ab/scoring_entry.cpp"
  g++ -shared -Wl,-Bsymbolic -o "$so" "$so.entry.o" "${objects[@]}"
}

builds=()
for rev in "$@"; do
  if [ "$rev" = "." ]; then
    tree="$root" name="checkout"
  else
    name="$(git -C "$root" rev-parse --short "$rev")"
    tree="$out/trees/$name"
    if [ ! -d "$tree/pitch" ]; then
      mkdir -p "$tree"
      # The folders the kernels include from, as far as the revision has them
      # (config/ came later than the others).
      folders=()
      for folder in config spectral simd pipeline pitch; do
        git -C "$root" cat-file -e "$rev:$folder" 2>/dev/null && folders+=("$folder")
      done
      git -C "$root" archive "$rev" "${folders[@]}" | tar -x -C "$tree"
    fi
  fi
  if [ "$stage" = scoring ]; then
    build_scoring "$tree" "$out/$name-scoring.so"
    builds+=("$out/$name-scoring.so")
  else
    g++ "${kernel_flags[@]}" -shared "${isa_flags[@]}" -I"$tree" -o "$out/$name-$isa.so" \
      "$tree/spectral/batch_kernel_$isa.cpp"
    builds+=("$out/$name-$isa.so")
  fi
done
if [ "$stage" = scoring ]; then
  "$out/scoring_ab" "$isa" "$rounds" "$frames" "${builds[@]}"
else
  rows_flag=()
  [ "$stage" = front-end-rows ] && rows_flag=(--rows)
  "$out/front_end_ab" "${rows_flag[@]}" "$symbol" "$rounds" "$frames" "${builds[@]}"
fi
