// Correctly rounded quotients without the divider, four doubles at a time,
// for the AVX2 kernels (compiled with -mavx2 -mfma): the same sequences, and
// the same argument, as simd/exact_division_avx512.h, on 256-bit vectors;
// lanes outside the range where the argument holds take the divider.
//
//   __m256d q = avx2::quotient(a, b, reciprocal);   // reciprocal = 1.0 / b
//   __m256d t = avx2::thirds(a);                    // a / 3.0
#pragma once

#include <immintrin.h>

#include "simd/lanes.h"

namespace korvanel::simd::avx2 {

// All four lanes set: x in [lo, hi].
KORVANEL_INLINE bool allWithin(__m256d x, double lo, double hi) {
  const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(lo), _CMP_GE_OQ),
                                       _mm256_cmp_pd(x, _mm256_set1_pd(hi), _CMP_LE_OQ));
  return _mm256_movemask_pd(inside) == 0xF;
}

// a / b, y = RN(1/b): two residual corrections (see avx512::quotient). Lanes
// with a neither 0 nor in [2^-500, 2^500], or b outside [2^-400, 2^400],
// divide.
KORVANEL_INLINE __m256d quotient(__m256d a, __m256d b, __m256d y) {
  const __m256d q0 = _mm256_mul_pd(a, y);
  const __m256d q1 = _mm256_fmadd_pd(_mm256_fnmadd_pd(q0, b, a), y, q0);
  const __m256d q = _mm256_fmadd_pd(_mm256_fnmadd_pd(q1, b, a), y, q1);
  const __m256d aZero = _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ);
  const __m256d aInside = _mm256_and_pd(_mm256_cmp_pd(a, _mm256_set1_pd(0x1p-500), _CMP_GE_OQ),
                                        _mm256_cmp_pd(a, _mm256_set1_pd(0x1p500), _CMP_LE_OQ));
  const bool safeA = _mm256_movemask_pd(_mm256_or_pd(aZero, aInside)) == 0xF;
  if (safeA && allWithin(b, 0x1p-400, 0x1p400)) return q;
  return _mm256_div_pd(a, b);
}

// a / 3.0 with one Markstein correction (see avx512::thirds); lanes outside
// [2^-900, 2^1000] divide.
KORVANEL_INLINE __m256d thirds(__m256d a) {
  const __m256d three = _mm256_set1_pd(3.0);
  const __m256d y = _mm256_set1_pd(1.0 / 3.0);
  const __m256d q0 = _mm256_mul_pd(a, y);
  const __m256d q = _mm256_fmadd_pd(_mm256_fnmadd_pd(q0, three, a), y, q0);
  if (allWithin(a, 0x1p-900, 0x1p1000)) return q;
  const __m256d ordinary = _mm256_and_pd(_mm256_cmp_pd(a, _mm256_set1_pd(0x1p-900), _CMP_GE_OQ),
                                         _mm256_cmp_pd(a, _mm256_set1_pd(0x1p1000), _CMP_LE_OQ));
  return _mm256_blendv_pd(_mm256_div_pd(a, three), q, ordinary);
}

// The sequences above for ExactDivision (simd/division.h).
struct Exact {
  static constexpr int kLanes = 4;
  using Register = __m256d;
  KORVANEL_INLINE static Register quotient(Register a, Register b, Register y) { return avx2::quotient(a, b, y); }
  KORVANEL_INLINE static Register thirds(Register a) { return avx2::thirds(a); }
};

}  // namespace korvanel::simd::avx2
