// Correctly rounded quotients without the divider, eight doubles at a time,
// for the AVX-512 kernels (compiled with -mavx512f): exactly what vdivpd
// returns (round to nearest even) for every input; lanes outside the range
// where the argument below holds take the divider instead. Explicit fused
// multiply-adds appear only where their single rounding is what the argument
// needs; nothing here changes a result.
//
//   __m512d q = avx512::quotient(a, b, reciprocal);   // reciprocal = 1.0 / b
//   avx512::quotients(a, q, b, reciprocal);           // eight at once
//   __m512d t = avx512::thirds(a);                    // a / 3.0
#pragma once

#include <immintrin.h>

#include "simd/lanes.h"

namespace korvanel::simd::avx512 {

// a / b. q0 = a * y (y = RN(1/b)) is within 1.5 ulp of a/b; one correction
// with the residual makes it faithful, and then by Markstein's theorem (y
// correctly rounded, q faithful, residual a - q*b exact) q + (a - q*b) * y
// rounds to the quotient. No quotient or residual may underflow: lanes
// with a neither 0 nor in [2^-500, 2^500], or b outside [2^-400, 2^400],
// divide.
KORVANEL_INLINE __m512d quotient(__m512d a, __m512d b, __m512d y) {
  const __m512d q0 = _mm512_mul_pd(a, y);
  const __m512d q1 = _mm512_fmadd_pd(_mm512_fnmadd_pd(q0, b, a), y, q0);
  const __m512d q = _mm512_fmadd_pd(_mm512_fnmadd_pd(q1, b, a), y, q1);
  const __mmask8 safeA = _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_EQ_OQ) |
                         (_mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p-500), _CMP_GE_OQ) &
                          _mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p500), _CMP_LE_OQ));
  const __mmask8 safeB = _mm512_cmp_pd_mask(b, _mm512_set1_pd(0x1p-400), _CMP_GE_OQ) &
                         _mm512_cmp_pd_mask(b, _mm512_set1_pd(0x1p400), _CMP_LE_OQ);
  if (static_cast<__mmask8>(safeA & safeB) == 0xFF) return q;
  return _mm512_div_pd(a, b);
}

// a[i] / b for eight vectors a[i], each as quotient(a[i], b, y) gives it.
// Where every lane of every a[i] lies in [2^-500, 2^500], all take
// quotient's sequence without its lane tests: one test for the eight. The
// test compares the bit patterns as signed integers, in whose order the
// positive doubles lie as their values do; zeros, negative values and NaNs
// fall outside and send the group through quotient lane by lane.
KORVANEL_INLINE void quotients(const __m512d* a, __m512d* q, __m512d b, __m512d y) {
  constexpr int kGroup = 8;
  // The zero-masking forms with every lane kept: the plain ones' undefined
  // pass-through trips GCC 12's uninitialised-value warning.
  constexpr __mmask8 kAll = 0xFF;
  __m512i lowest = _mm512_castpd_si512(a[0]), highest = lowest;
  for (int i = 1; i < kGroup; ++i) {
    lowest = _mm512_maskz_min_epi64(kAll, lowest, _mm512_castpd_si512(a[i]));
    highest = _mm512_maskz_max_epi64(kAll, highest, _mm512_castpd_si512(a[i]));
  }
  const __mmask8 inside = _mm512_cmp_epi64_mask(lowest, _mm512_castpd_si512(_mm512_set1_pd(0x1p-500)), _MM_CMPINT_NLT) &
                          _mm512_cmp_epi64_mask(highest, _mm512_castpd_si512(_mm512_set1_pd(0x1p500)), _MM_CMPINT_LE) &
                          _mm512_cmp_pd_mask(b, _mm512_set1_pd(0x1p-400), _CMP_GE_OQ) &
                          _mm512_cmp_pd_mask(b, _mm512_set1_pd(0x1p400), _CMP_LE_OQ);
  if (static_cast<__mmask8>(inside) != 0xFF) {
    for (int i = 0; i < kGroup; ++i) q[i] = quotient(a[i], b, y);
    return;
  }
  for (int i = 0; i < kGroup; ++i) {
    const __m512d q0 = _mm512_mul_pd(a[i], y);
    const __m512d q1 = _mm512_fmadd_pd(_mm512_fnmadd_pd(q0, b, a[i]), y, q0);
    q[i] = _mm512_fmadd_pd(_mm512_fnmadd_pd(q1, b, a[i]), y, q1);
  }
}

// a / 3.0. With y = RN(1/3) = (1/3)(1 - 2^-54), a * y lies less than
// ulp(a/3)/2 below a/3, so q0 = RN(a * y) is within one ulp of a/3 and on
// its side of any power of two: faithful. By Markstein's theorem the
// residual r = fma(-q0, 3, a) is then exact and fma(r, y, q0) = RN(a/3): one
// correction is enough. The theorem needs r clear of underflow and q0 of
// overflow: lanes outside [2^-900, 2^1000] (negative ones, zeros, infinities
// and NaNs among them) are divided.
KORVANEL_INLINE __m512d thirds(__m512d a) {
  const __m512d three = _mm512_set1_pd(3.0);
  const __m512d y = _mm512_set1_pd(1.0 / 3.0);
  const __m512d q0 = _mm512_mul_pd(a, y);
  __m512d q = _mm512_fmadd_pd(_mm512_fnmadd_pd(q0, three, a), y, q0);
  const __mmask8 ordinary = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p-900), _CMP_GE_OQ), a,
                                                    _mm512_set1_pd(0x1p1000), _CMP_LE_OQ);
  if (ordinary != 0xFF) q = _mm512_mask_div_pd(q, static_cast<__mmask8>(~ordinary), a, three);
  return q;
}

// The sequences above for ExactDivision (simd/division.h).
struct Exact {
  static constexpr int kLanes = 8;
  using Register = __m512d;
  KORVANEL_INLINE static Register quotient(Register a, Register b, Register y) { return avx512::quotient(a, b, y); }
  static constexpr int kQuotientGroup = 8;
  KORVANEL_INLINE static void quotients(const Register* a, Register* q, Register b, Register y) {
    avx512::quotients(a, q, b, y);
  }
  KORVANEL_INLINE static Register thirds(Register a) { return avx512::thirds(a); }
};

}  // namespace korvanel::simd::avx512
