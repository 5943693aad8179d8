// One table per kernel set: the set each build provides, and the choice of
// the one the active build runs (simd/kernel_isa.h). Every build defines the
// set under the same name in its namespace (baseline::, avx2::, avx512::,
// neon::); an entry is null where this compilation has no such build, and
// availableKernelIsas never offers those builds.
//
//   const auto kKernels = KORVANEL_KERNEL_TABLE(kBatchKernels);
//   kKernels.active()->measure(args);
#pragma once

#include "simd/kernel_isa.h"
#include "simd/targets.h"

namespace korvanel {

template <typename Fn>
struct KernelTable {
  Fn baseline = nullptr;
  Fn avx2 = nullptr;
  Fn avx512 = nullptr;
  Fn neon = nullptr;

  Fn forIsa(KernelIsa isa) const {
    switch (isa) {
      case KernelIsa::Avx2: return avx2;
      case KernelIsa::Avx512: return avx512;
      case KernelIsa::Neon: return neon;
      case KernelIsa::Baseline: break;
    }
    return baseline;
  }

  Fn active() const { return forIsa(activeKernelIsa()); }
};

}  // namespace korvanel

// A macro because a build this compilation lacks must not be named at all:
// its set is declared everywhere but defined only where it is compiled.
#if KORVANEL_HAS_X86_KERNELS
#define KORVANEL_X86_KERNEL_SETS(set) &::korvanel::avx2::set, &::korvanel::avx512::set
#else
#define KORVANEL_X86_KERNEL_SETS(set) nullptr, nullptr
#endif
#if KORVANEL_HAS_NEON_KERNELS
#define KORVANEL_NEON_KERNEL_SET(set) &::korvanel::neon::set
#else
#define KORVANEL_NEON_KERNEL_SET(set) nullptr
#endif
#define KORVANEL_KERNEL_TABLE(set)                                                                \
  ::korvanel::KernelTable<decltype(&::korvanel::baseline::set)> {                                 \
    &::korvanel::baseline::set, KORVANEL_X86_KERNEL_SETS(set), KORVANEL_NEON_KERNEL_SET(set)      \
  }
