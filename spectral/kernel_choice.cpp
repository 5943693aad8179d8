/*
 * Probes the processor on the first call, widest instruction set first because the first match
 * wins, and returns the stored answer from then on.
 */
#include "spectral/kernel_choice.h"

namespace korvanel {
namespace {

KernelIsa detect() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return KernelIsa::Avx512;
  if (__builtin_cpu_supports("avx2")) return KernelIsa::Avx2;
#endif
  return KernelIsa::Baseline;
}

}  // namespace

KernelIsa detectedKernelIsa() {
  static const KernelIsa isa = detect();
  return isa;
}

}  // namespace korvanel
