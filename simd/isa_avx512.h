// The AVX-512 build's lane types (x86-64 with AVX-512F; its kernels are
// compiled with -mavx512f, which brings FMA). Eight frames a pass, one zmm
// register per point. Quotients and thirds of whole vectors go without the
// divider (simd/exact_division_avx512.h); everything else divides.
#pragma once

#include <immintrin.h>

#include "simd/division.h"
#include "simd/exact_division_avx512.h"
#include "simd/lanes.h"

namespace korvanel::simd {

struct Avx512 : ExactDivision<avx512::Exact> {
  using Frame = Lanes<8>;
  using Window = Lanes<8>;
  static constexpr bool kVectorScores = true;
  static constexpr bool kWideGroups = true;
};

}  // namespace korvanel::simd
