// The NEON build's lane types (AArch64 Advanced SIMD, part of every such
// processor). Two frames a pass, the width of a q register: a pass's points
// fit the 32 of them. It divides with the divider, lane by lane.
#pragma once

#include "simd/lanes.h"

namespace korvanel::simd {

struct Neon {
  using Frame = Lanes<2>;
  using Window = Lanes<2>;
  static constexpr bool kVectorScores = true;
  static constexpr bool kWideGroups = false;

  template <typename V>
  KORVANEL_INLINE static V quotient(V a, V b, V /*reciprocal*/) {
    return a / b;
  }
  template <typename V>
  KORVANEL_INLINE static V thirds(V a) {
    return a / splat<V>(3.0);
  }
};

}  // namespace korvanel::simd
