// Correctly rounded quotient of eight doubles without the divider, for the
// AVX-512 kernels: exactly what vdivpd returns (round to nearest even) for
// every input; inputs outside the range where the proof below holds take the
// divider instead. It uses explicit fused multiply-adds only where their
// single rounding is what the argument needs; nothing here changes a result.
//
//   __m512d q = exactQuotient(a, b, reciprocal);   // reciprocal = 1.0 / b
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#define KORVANEL_AVX512 __attribute__((target("avx512f"), always_inline)) inline

namespace korvanel {

// a / b. q0 = a * y (y = RN(1/b)) is within 1.5 ulp of a/b; one correction
// with the residual makes it faithful, and then by Markstein's theorem (y
// correctly rounded, q faithful, residual a - q*b exact) q + (a - q*b) * y
// rounds to the quotient. No quotient or residual may underflow: lanes
// with a neither 0 nor in [2^-500, 2^500], or b outside [2^-400, 2^400],
// divide.
KORVANEL_AVX512 __m512d exactQuotient(__m512d a, __m512d b, __m512d y) {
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

}  // namespace korvanel

#undef KORVANEL_AVX512
#endif
