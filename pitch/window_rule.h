// The peak probe's window rule, written once for the plain probe (one
// window, plain doubles) and the harmonic grid's kernels (one window per
// lane): the level of the kWindowBins-bin window starting at bin j is its
// highest strict local maximum above 0.0 (the lower bin on a tie), else the
// mean of its bins; as a centre window it also says where the probe's result
// lies (code 0, 1, 2: bin j, j+1, j+2; kNoPeakCode without a peak: the probe
// returns the probed bin, the window's middle one).
//
//   WindowLevel<double> w = windowLevelAt<double>(spectrum, j, divideByThree);
#pragma once

#include <cstdint>

#include "pipeline/analysis_constants.h"
#include "simd/lanes.h"

namespace korvanel {

inline constexpr std::int32_t kNoPeakCode = 1;

template <typename V>
struct WindowLevel {
  V level;
  V code;
};

// Windows j .. j + W - 1 of s (W = lanes of V); thirds(x) must be x / 3.0,
// correctly rounded. The same comparisons and sums, in the same order, as
// the plain probe.
template <typename V, typename Thirds>
KORVANEL_INLINE WindowLevel<V> windowLevelAt(const double* s, std::int32_t j, Thirds thirds) {
  static_assert(kWindowBins == 3, "the mean divides by three");
  V best = simd::splat<V>(0.0);
  V sum = simd::splat<V>(0.0);
  V code = simd::splat<V>(kNoPeakCode);
  simd::MaskOf<V> found{};
  for (std::int32_t q = 0; q < kWindowBins; ++q) {
    const V v = simd::load<V>(s + j + q);
    const simd::MaskOf<V> peak = simd::bothMasks<V>(
        simd::bothMasks<V>(v > simd::load<V>(s + j + q - 1), v > simd::load<V>(s + j + q + 1)), v > best);
    best = simd::select<V>(peak, v, best);
    code = simd::select<V>(peak, simd::splat<V>(q), code);
    found = simd::eitherMask<V>(found, peak);
    sum = sum + v;
  }
  return {simd::select<V>(found, best, thirds(sum)), code};
}

}  // namespace korvanel
