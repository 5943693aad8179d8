// The baseline build's lane types (every processor of the target; the only
// build when KORVANEL_SIMD is off, with width 1: plain doubles). Each build
// names the vector its kernels use, and how it divides: here with the
// divider, lane by lane.
#pragma once

#include "simd/division.h"
#include "simd/lanes.h"

namespace korvanel::simd {

struct Baseline : DividerDivision {
#if KORVANEL_VECTOR_EXTENSIONS
  // Two frames a pass, the width of the baseline vector registers: a pass's
  // points then fit them, where wider vectors spilled.
  using Frame = Lanes<2>;
  using Window = Lanes<2>;
  static constexpr bool kVectorScores = true;
#else
  using Frame = double;
  using Window = double;
  static constexpr bool kVectorScores = false;
#endif
  // Transform stages in groups of eight or sixteen points (more vectors
  // than sixteen registers hold) or of four.
  static constexpr bool kWideGroups = false;
};

}  // namespace korvanel::simd
