#!/usr/bin/env bash
# Estimates do_sad's speed on ARM64, which cannot be measured here: counts
# the instructions per frame of the aarch64 build under qemu-aarch64 (TCG
# plugin insn_mix.c), and of the x86-64 baseline build under qemu-x86_64,
# and times the x86-64 builds natively, which gives this machine's
# instructions per cycle for the same work. See README.md, "Other CPUs".
# Needs the cross build of scripts/test-arm64.sh (build/arm64/cpp).
# Usage: benchmarks/arm64/estimate.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KORVANEL_BUILD_DIR:-$root/build}"
out="$build/arm64-estimate"
here="$root/benchmarks/arm64"
mkdir -p "$out"
export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
[ -f "$build/arm64/cpp/libkorvanel_core.a" ] || { echo "error: run scripts/test-arm64.sh first" >&2; exit 1; }

cmake -S "$root" -B "$out/x86" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out/x86" --target korvanel_core >/dev/null
flags=(-std=c++20 -O2 -ffp-contract=off -I"$root" -DKORVANEL_EXAMPLES_DIR="\"$root/examples\"")
cc -shared -fPIC -O2 -o "$out/insn_mix.so" "$here/insn_mix.c"
aarch64-linux-gnu-g++ "${flags[@]}" -o "$out/frame_cost_arm64" "$here/frame_cost.cpp" "$build/arm64/cpp/libkorvanel_core.a"
g++ "${flags[@]}" -o "$out/frame_cost_x86" "$here/frame_cost.cpp" "$out/x86/libkorvanel_core.a"

# Instructions of one call: the difference between three calls and one, halved.
per_frame() {  # EMULATOR KERNEL PROGRAM
  local counts1 counts3 frames
  counts1="$(KORVANEL_KERNEL=$2 "$1" -plugin "$out/insn_mix.so" -d plugin "$3" 1 2>&1)"
  counts3="$(KORVANEL_KERNEL=$2 "$1" -plugin "$out/insn_mix.so" -d plugin "$3" 3 2>&1)"
  frames="$(echo "$counts1" | sed -nE 's/.*frames\/call ([0-9]+).*/\1/p')"
  for kind in insns memory vector scalar_fp branch integer; do
    local a b
    a="$(echo "$counts1" | awk -v k=$kind '$1 == k {print $2}')"
    b="$(echo "$counts3" | awk -v k=$kind '$1 == k {print $2}')"
    printf '%s=%.0f ' "$kind" "$(echo "($b - $a) / 2 / $frames" | bc -l)"
  done
  echo
}

echo "instructions per frame (14.7 s of speech, do_sad):"
echo "  aarch64 neon:     $(per_frame qemu-aarch64 neon "$out/frame_cost_arm64")"
echo "  aarch64 baseline: $(per_frame qemu-aarch64 baseline "$out/frame_cost_arm64")"
echo "  x86-64 baseline:  $(per_frame qemu-x86_64 baseline "$out/frame_cost_x86")"
echo "native x86-64 ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), one core):"
for kernel in baseline avx2 avx512; do
  echo "  $(KORVANEL_KERNEL=$kernel taskset -c "${KORVANEL_CORE:-0}" "$out/frame_cost_x86" 40)"
done
