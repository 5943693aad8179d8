// The NEON build's lane types (AArch64 Advanced SIMD, part of every such
// processor). Two frames a pass, the width of a q register: a pass's points
// fit the 32 of them. It divides with the divider, lane by lane.
#pragma once

#include "simd/division.h"
#include "simd/lanes.h"

namespace korvanel::simd {

struct Neon : DividerDivision {
  using Frame = Lanes<2>;
  using Window = Lanes<2>;
  static constexpr bool kVectorScores = true;
  static constexpr bool kWideGroups = false;
};

}  // namespace korvanel::simd
