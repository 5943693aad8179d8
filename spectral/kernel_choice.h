// Which build of the fast path's kernels runs. Every kernel is compiled for
// the baseline instruction set and, on x86-64 with GCC or Clang, for AVX2 and
// for AVX-512F; the widest one the processor supports runs. All builds do the
// same IEEE operations in the same order (the compiler fuses nothing:
// -ffp-contract=off), so they give the same bits; where a build replaces an
// operation by an explicit fused sequence, that sequence provably gives the
// operation's correctly rounded result. Tests and benchmarks lower
// kernelIsaCap to compare the builds.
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
