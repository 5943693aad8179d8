// One table per kernel entry: the function each build provides, and the
// choice of the one the active build runs (simd/kernel_isa.h). An entry is
// null where this build has no such kernel; availableKernelIsas never offers
// those builds.
//
//   constexpr KernelTable<void (*)(const Args&)> kMeasure{baseline::measure, KORVANEL_AVX2_ENTRY(measure), ...};
//   kMeasure.active()(args);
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
