// The AVX-512 build's lane types (x86-64 with AVX-512F; its kernels are
// compiled with -mavx512f, which brings FMA). Eight frames a pass, one zmm
// register per point. Quotients and thirds of whole vectors go without the
// divider (simd/exact_division_avx512.h); everything else divides.
#pragma once

#include <immintrin.h>

#include "simd/exact_division_avx512.h"
#include "simd/lanes.h"

namespace korvanel::simd {

struct Avx512 {
  using Frame = Lanes<8>;
  using Window = Lanes<8>;
  static constexpr bool kVectorScores = true;
  static constexpr bool kWideGroups = true;

  template <typename V>
  KORVANEL_INLINE static V quotient(V a, V b, V y) {
    if constexpr (kWidth<V> == 8) {
      return reinterpret_cast<V>(avx512::quotient(reinterpret_cast<__m512d>(a), reinterpret_cast<__m512d>(b),
                                                  reinterpret_cast<__m512d>(y)));
    } else {
      return a / b;
    }
  }
  template <typename V>
  KORVANEL_INLINE static V thirds(V a) {
    if constexpr (kWidth<V> == 8) {
      return reinterpret_cast<V>(avx512::thirds(reinterpret_cast<__m512d>(a)));
    } else {
      return a / splat<V>(3.0);
    }
  }
};

}  // namespace korvanel::simd
