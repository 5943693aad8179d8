// Which build of the fast path's kernels runs. Every kernel is compiled for
// the baseline instruction set and, where the compiler and target allow, for
// AVX2 (with FMA) and AVX-512F on x86-64 and for NEON on AArch64; the widest
// one the processor supports runs. A build with KORVANEL_SIMD off has only
// the baseline kernels, written without vector extensions.
//
// Every build gives the same bits: each does the plain path's IEEE
// operations in the same order (nothing is contracted: -ffp-contract=off),
// and where a build divides without the divider, its explicit fused
// multiply-add sequences give the division's own correctly rounded result
// (simd/exact_division_avx2.h, simd/exact_division_avx512.h).
//
// The environment variable KORVANEL_KERNEL (baseline, avx2, avx512, neon)
// forces a build; it is read once, on the first call of activeKernelIsa,
// and an unknown name or one this processor or build lacks is an error.
//
//   KernelIsa isa = activeKernelIsa();      // throws std::invalid_argument
//   const ScopedKernelIsa forced(KernelIsa::Avx2);   // tests and benchmarks
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvanel {

enum class KernelIsa { Baseline, Avx2, Avx512, Neon };

// "baseline", "avx2", "avx512", "neon".
std::string_view kernelIsaName(KernelIsa isa);

// The builds this processor can run in this build, baseline first, the
// widest last.
const std::vector<KernelIsa>& availableKernelIsas();

// The build the kernels run: the one KORVANEL_KERNEL names, else the widest
// available. Throws std::invalid_argument naming the kernel when
// KORVANEL_KERNEL names one that is unknown or not available.
KernelIsa activeKernelIsa();

// Runs `isa` until the scope ends, then what ran before. Throws
// std::invalid_argument for a build that is not available. Not for use
// while another thread runs a detection.
class ScopedKernelIsa {
 public:
  explicit ScopedKernelIsa(KernelIsa isa);
  ~ScopedKernelIsa();
  ScopedKernelIsa(const ScopedKernelIsa&) = delete;
  ScopedKernelIsa& operator=(const ScopedKernelIsa&) = delete;

 private:
  KernelIsa previous_;
};

// The build `name` names, if this processor and build can run it; throws
// std::invalid_argument (naming it and the available ones) otherwise.
KernelIsa requireKernelIsa(std::string_view name);

}  // namespace korvanel
