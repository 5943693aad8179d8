// The peak probe's window rule, written once for the plain probe (one
// window, plain doubles) and the harmonic grid's kernels (one window per
// lane): the level of the kWindowBins-bin window starting at bin j is its
// highest strict local maximum above 0.0 (the lower bin on a tie), else the
// mean of its bins; as a centre window it also says where the probe's result
// lies (code 0, 1, 2: bin j, j+1, j+2; kNoPeakCode without a peak: the probe
// returns the probed bin, the window's middle one).
//
// The rule is taken in two steps, so that the grid can test each bin once
// for all three windows that hold it: a bin's peak value (its level where it
// is a strict local maximum above 0.0, else +0.0), then the window's level
// and code from its bins' peak values. Visiting the bins in order, a peak
// replaces the best level when it is strictly higher, so the level is the
// highest peak value, and the code is the first bin that holds it. The
// middle bin is a peak only where neither outer bin is one (each would have
// to exceed it), so the code is 2 where the last bin's peak value exceeds
// the first's, else 0 where the first bin is a peak, else 1.
//
//   const double p[] = {peakValueAt<double>(s, j), peakValueAt<double>(s, j + 1), peakValueAt<double>(s, j + 2)};
//   double level = windowLevelOf<double>(p[0], p[1], p[2], s, j, divideByThree);
//   double code = peakCodeOf<double>(p[0], p[2]);
#pragma once

#include <cstdint>

#include "config/analysis_constants.h"
#include "simd/lanes.h"

namespace korvanel {

inline constexpr std::int32_t kNoPeakCode = 1;

// Bins i .. i + W - 1 of s (W = lanes of V): the level where the bin is a
// strict local maximum above 0.0, else +0.0.
template <typename V>
KORVANEL_INLINE V peakValueAt(const double* s, std::int32_t i) {
  const V v = simd::load<V>(s + i);
  const simd::MaskOf<V> peak = simd::bothMasks<V>(
      simd::bothMasks<V>(v > simd::load<V>(s + i - 1), v > simd::load<V>(s + i + 1)), v > simd::splat<V>(0.0));
  return simd::select<V>(peak, v, simd::splat<V>(0.0));
}

// Windows j .. j + W - 1 of s from the peak values of their bins (p0, p1,
// p2: from bins j, j + 1, j + 2); thirds(x) must be x / 3.0, correctly
// rounded. The mean's sum is formed in the plain order.
template <typename V, typename Thirds>
KORVANEL_INLINE V windowLevelOf(V p0, V p1, V p2, const double* s, std::int32_t j, Thirds thirds) {
  static_assert(kWindowBins == 3, "the mean divides by three");
  V best = simd::select<V>(p1 > p0, p1, p0);
  best = simd::select<V>(p2 > best, p2, best);
  V sum = simd::splat<V>(0.0);
  for (std::int32_t q = 0; q < kWindowBins; ++q) sum = sum + simd::load<V>(s + j + q);
  return simd::select<V>(best > simd::splat<V>(0.0), best, thirds(sum));
}

// The code of windows whose first and last bins have peak values p0, p2.
template <typename V>
KORVANEL_INLINE V peakCodeOf(V p0, V p2) {
  const V outer = simd::select<V>(p0 > simd::splat<V>(0.0), simd::splat<V>(0.0), simd::splat<V>(kNoPeakCode));
  return simd::select<V>(p2 > p0, simd::splat<V>(2.0), outer);
}

}  // namespace korvanel
