// The AVX2 build's lane types (x86-64 with AVX2 and FMA; its kernels are
// compiled with -mavx2 -mfma). Four frames a pass: a pass's points then fit
// the sixteen ymm registers, where eight-lane points (two registers each)
// spilled. Quotients and thirds of whole vectors go without the divider
// (simd/exact_division_avx2.h); everything else divides.
#pragma once

#include <immintrin.h>

#include "simd/division.h"
#include "simd/exact_division_avx2.h"
#include "simd/lanes.h"

namespace korvanel::simd {

struct Avx2 : ExactDivision<avx2::Exact> {
  using Frame = Lanes<4>;
  using Window = Lanes<4>;
  static constexpr bool kVectorScores = true;
  static constexpr bool kWideGroups = false;
};

}  // namespace korvanel::simd
