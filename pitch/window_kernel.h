// The harmonic grid's per-frame tables, for one build (Isa: a lane-type
// record of simd/isa_<isa>.h): every window level and where its peak lies,
// W windows side by side (W = lanes of Isa::Window, the last few one at a
// time), then every probed bin's prominence. The window rule is
// pitch/window_rule.h's, the plain probe's own.
//
//   WindowKernel<simd::Avx2>::buildTables(tables);
#pragma once

#include <cstdint>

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

  template <typename T>
  KORVANEL_INLINE static void windowsAt(const double* s, std::int32_t j, double* levels, double* codes) {
    const WindowLevel<T> w = windowLevelAt<T>(s, j, [](T sum) { return thirds(sum); });
    simd::store(levels, w.level);
    simd::store(codes, w.code);
  }

  static void buildTables(const FrameTables& t) {
    const double* __restrict spectrum = t.spectrum;
    double* __restrict levels = t.windowLevels;
    double* __restrict codes = t.windowCodes;
    const std::int32_t lo = t.windowLo, hi = t.windowHi;
    std::int32_t j = lo;
    for (; j + W - 1 <= hi; j += W) windowsAt<V>(spectrum, j, levels + (j - lo), codes + (j - lo));
    for (; j <= hi; ++j) windowsAt<double>(spectrum, j, levels + (j - lo), codes + (j - lo));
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
