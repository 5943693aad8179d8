#!/usr/bin/env bash
# Times the batched front end's kernel from several source trees side by
# side in one process (front_end_ab.cpp), best of many short rounds each,
# and says whether each gives the first one's results bit for bit. Each
# argument is a git revision of this repository, or "." for the checkout as
# it is, uncommitted changes included. On a shared machine separate runs
# vary by more than most changes to a kernel; side by side they do not.
# Usage: benchmarks/kernel_ab/compare.sh [--isa avx2|avx512|baseline] [--rounds N] [--frames N] REV...
#   taskset -c 12 benchmarks/kernel_ab/compare.sh HEAD~1 .
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${KORVANEL_BUILD_DIR:-$root/build}/kernel_ab"
isa=avx2 rounds=300 frames=400
while [ $# -gt 0 ]; do
  case "$1" in
    --isa) isa="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --frames) frames="$2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--isa avx2|avx512|baseline] [--rounds N] [--frames N] REV..." >&2; exit 2; }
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

# The harness lays the arguments out with this checkout's core.
"$cmake" -S "$root" -B "$out/core" -DCMAKE_BUILD_TYPE=Release -DKORVANEL_BUILD_TESTS=OFF \
  -DKORVANEL_BUILD_PYTHON=OFF >/dev/null
"$cmake" --build "$out/core" --target korvanel_core -j "$jobs" >/dev/null
g++ -std=c++20 -O2 -ffp-contract=off -I"$root" -DKORVANEL_EXAMPLES_DIR="\"$root/examples\"" \
  -o "$out/front_end_ab" "$root/benchmarks/kernel_ab/front_end_ab.cpp" "$out/core/libkorvanel_core.a" -ldl

# Each tree's kernel with the project's kernel flags (CMakeLists.txt).
builds=()
for rev in "$@"; do
  if [ "$rev" = "." ]; then
    tree="$root" name="checkout"
  else
    name="$(git -C "$root" rev-parse --short "$rev")"
    tree="$out/trees/$name"
    if [ ! -d "$tree" ]; then
      mkdir -p "$tree"
      git -C "$root" archive "$rev" spectral simd pipeline | tar -x -C "$tree"
    fi
  fi
  g++ -std=c++20 -O3 -DNDEBUG -fPIC -shared -ffp-contract=off -fno-math-errno -Wno-psabi "${isa_flags[@]}" \
    -I"$tree" -o "$out/$name-$isa.so" "$tree/spectral/batch_kernel_$isa.cpp"
  builds+=("$out/$name-$isa.so")
done
"$out/front_end_ab" "$symbol" "$rounds" "$frames" "${builds[@]}"
