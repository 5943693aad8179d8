// Which build of the fast path's kernels runs. Every kernel is compiled for
// the baseline instruction set and, on x86-64 with GCC or Clang, for AVX2 and
// for AVX-512F; the widest one the processor supports runs. All builds give
// the same bits: they do the same IEEE operations in the same order (nothing
// is contracted: -ffp-contract=off), except that the AVX-512 build forms some
// correctly rounded quotients with explicit fused multiply-adds instead of
// the divider (spectral/exact_fma.h), which gives the division's own result.
// Tests and benchmarks lower kernelIsaCap to compare the builds.
//
//   auto kernel = pickKernel(isa_baseline::run, isa_avx2::run, isa_avx512::run);
#pragma once

#include <algorithm>

namespace korvanel {

enum class KernelIsa { Baseline, Avx2, Avx512 };

// The widest build allowed to run (ordered Baseline < Avx2 < Avx512).
inline KernelIsa kernelIsaCap = KernelIsa::Avx512;

// The widest instruction set this processor supports, detected once.
KernelIsa detectedKernelIsa();

// The build to run now: the detected one, at most kernelIsaCap.
inline KernelIsa activeKernelIsa() { return std::min(detectedKernelIsa(), kernelIsaCap); }

template <typename Fn>
Fn pickKernel(Fn baseline, Fn avx2, Fn avx512) {
  switch (activeKernelIsa()) {
    case KernelIsa::Avx512: return avx512;
    case KernelIsa::Avx2: return avx2;
    case KernelIsa::Baseline: break;
  }
  return baseline;
}

}  // namespace korvanel
