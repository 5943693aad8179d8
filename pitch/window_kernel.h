// The harmonic grid's per-frame tables, for one build (Isa: a lane-type
// record of simd/isa_<isa>.h): every bin's peak value and every window's
// level, W side by side (W = lanes of Isa::Window, the last few one at a
// time), then every probed bin's prominence. The window rule is
// pitch/window_rule.h's, the plain probe's own.
//
//   WindowKernel<simd::Avx2>::buildTables(tables);
#pragma once

#include <cstdint>
#include <utility>

#include "pitch/grid_kernel_args.h"
#include "pitch/window_rule.h"
#include "simd/lanes.h"

namespace korvanel {

template <typename Isa>
struct WindowKernel {
  using V = typename Isa::Window;
  static constexpr std::int32_t W = simd::kWidth<V>;

  // x / 3.0 as the build forms the window means.
  template <typename T>
  KORVANEL_INLINE static T thirds(T x) {
    return Isa::thirds(x);
  }

  // Peak values of bins i .. i + W - 1 (T: V or double), into peaks[i - first].
  template <typename T>
  KORVANEL_INLINE static void peaksAt(const double* s, std::int32_t i, double* peaks) {
    simd::store(peaks, peakValueAt<T>(s, i));
  }

  // Levels of windows j .. j + W - 1 from their bins' peak values (peaks[0]
  // is bin j's).
  template <typename T>
  KORVANEL_INLINE static void levelsAt(const double* s, std::int32_t j, const double* peaks, double* levels) {
    simd::store(levels, windowLevelOf<T>(simd::load<T>(peaks), simd::load<T>(peaks + 1), simd::load<T>(peaks + 2), s, j,
                                         [](T sum) { return thirds(sum); }));
  }

  // Lanes S .. S + W - 1 of a followed by b.
  template <int S, int... I>
  KORVANEL_INLINE static V shifted(V a, V b, std::integer_sequence<int, I...>) {
    return __builtin_shufflevector(a, b, (I + S)...);
  }

  // Windows lo, lo + W, ... as far as their bins' peak values and the
  // spectrum they read allow, a vector of peak values a step: the next
  // bins' values are formed once and shifted into place for a window's
  // second and third bins (no reloading of values just stored). Returns
  // the first window left, whose bins' peak values are not stored yet.
  KORVANEL_INLINE static std::int32_t peaksAndLevels(const double* __restrict spectrum, std::int32_t lo,
                                                     std::int32_t hi, double* __restrict peaks,
                                                     double* __restrict levels) {
    constexpr auto lanes = std::make_integer_sequence<int, W>{};
    const std::int32_t lastRead = hi + kWindowBins;  // window hi's last bin's upper neighbour
    const auto fits = [&](std::int32_t j) { return j + W - 1 <= hi && j + 2 * W <= lastRead; };
    std::int32_t j = lo;
    if (!fits(j)) return j;
    V here = peakValueAt<V>(spectrum, j);
    for (; fits(j); j += W) {
      const V next = peakValueAt<V>(spectrum, j + W);
      simd::store(peaks + (j - lo), here);
      simd::store(levels + (j - lo), windowLevelOf<V>(here, shifted<1>(here, next, lanes), shifted<2>(here, next, lanes),
                                                      spectrum, j, [](V sum) { return thirds(sum); }));
      here = next;
    }
    return j;
  }

  static void buildTables(const FrameTables& t) {
    const double* __restrict spectrum = t.spectrum;
    double* __restrict peaks = t.peakValues;
    double* __restrict levels = t.windowLevels;
    const std::int32_t lo = t.windowLo, hi = t.windowHi;
    if (hi < lo) return;  // no probed bin: nothing is read, every prominence stays 0.0
    // Every bin of every window once, each window from its bins: as many
    // as fit a vector a step, then the rest from the stored peak values.
    const std::int32_t lastBin = hi + kWindowBins - 1;
    std::int32_t j = lo;
    if constexpr (W > 1) j = peaksAndLevels(spectrum, lo, hi, peaks, levels);
    std::int32_t i = j;
    for (; i + W - 1 <= lastBin; i += W) peaksAt<V>(spectrum, i, peaks + (i - lo));
    for (; i <= lastBin; ++i) peaksAt<double>(spectrum, i, peaks + (i - lo));
    for (; j + W - 1 <= hi; j += W) levelsAt<V>(spectrum, j, peaks + (j - lo), levels + (j - lo));
    for (; j <= hi; ++j) levelsAt<double>(spectrum, j, peaks + (j - lo), levels + (j - lo));
    // Bin k's prominence: its centre window (from k - 1) less its two
    // neighbours (from k - 4 and k + 2). Bins outside [probeLo, probeHi]
    // keep the guard's 0.0, set once. The bounds are copied first: the
    // stores could otherwise alias them.
    const double* __restrict w = levels - lo;
    double* __restrict prominence = t.prominence - t.binLo;
    const std::int32_t probeLo = t.probeLo, probeHi = t.probeHi;
    constexpr std::int32_t centre = 1, side = kWindowBins;
    for (std::int32_t k = probeLo; k <= probeHi; ++k) {
      prominence[k] = w[k - centre] - (w[k - centre - side] + w[k - centre + side]);
    }
  }

  static void thirdsOf(const double* x, double* out, std::int32_t n) {
    std::int32_t i = 0;
    for (; i + W <= n; i += W) simd::store(out + i, thirds(simd::load<V>(x + i)));
    for (; i < n; ++i) out[i] = thirds(x[i]);
  }
};

}  // namespace korvanel
