// The batched front end's kernel, for one build (Isa: a lane-type record of
// simd/isa_<isa>.h): window, transform, magnitudes and squared norms of the
// kBatchLanes frames of a batch, and their normalised rows. A pass takes W
// frames (W = the lanes of Isa::Frame), one per lane, each lane doing
// exactly the operations of FftEngine::transform, the magnitudes and
// FftEngine::spectrumNorm; a batch is 8 / W passes. Every function here is
// a member of BatchKernel<Isa> or always inlined, so each build's copy is
// its own (compiled for its instruction set by spectral/batch_kernel_<isa>.cpp).
//
//   BatchKernel<simd::Avx2>::measure(args);   // energies' sums and mags
//   BatchKernel<simd::Avx2>::normalise(rows);
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "config/sad_config.h"
#include "simd/lanes.h"
#include "spectral/batch_kernel_args.h"
#include "spectral/column_layout.h"

namespace korvanel {

template <typename Isa>
struct BatchKernel {
  using V = typename Isa::Frame;
  static constexpr std::int32_t W = simd::kWidth<V>;
  static constexpr std::int32_t kPasses = kBatchLanes / W;
  static_assert(kBatchLanes % W == 0 && kColumnRows % W == 0);
  // Blocks of this many points (16 KiB at eight lanes) stay in the
  // first-level cache while the stages that fit in them run.
  static constexpr std::int32_t kBlockPoints = 128;
  // Column hop of the shipped configuration, for which the column stages'
  // offsets are compile-time constants.
  static constexpr std::int32_t kShippedColumnHop = 2 * SadConfig{}.halfSize / kColumnPoints;

  struct Point {
    V re, im;
  };

  // One pass: the frames of lanes [first, first + W) of the batch.
  struct Pass {
    const BatchKernelArgs& a;
    std::int32_t first;
    double* mags() const { return a.mags + first; }
  };

  KORVANEL_INLINE static V splat(double x) { return simd::splat<V>(x); }
  KORVANEL_INLINE static V load(const double* p) { return simd::load<V>(p); }

  KORVANEL_INLINE static Point loadPoint(const double* __restrict x, std::int32_t t) {
    return {load(x + 2 * W * t), load(x + 2 * W * t + W)};
  }
  KORVANEL_INLINE static void storePoint(double* __restrict x, std::int32_t t, Point p) {
    simd::store(x + 2 * W * t, p.re);
    simd::store(x + 2 * W * t + W, p.im);
  }

  // The plain butterfly, lane by lane: a becomes a + b, b becomes (a - b) * w.
  KORVANEL_INLINE static void butterfly(Point& a, Point& b, double twRe, double twIm) {
    const V wr = splat(twRe), wi = splat(twIm);
    const V dr = a.re - b.re;
    const V di = a.im - b.im;
    a.re = a.re + b.re;
    a.im = a.im + b.im;
    b.re = dr * wr - di * wi;
    b.im = dr * wi + di * wr;
  }

  // The butterfly with the twiddle 1.0 that starts every stage: (a - b) * 1.0
  // is a - b, except that dr * 1.0 - di * 0.0 can turn a -0.0 into +0.0, a
  // zero's sign that no later value can see.
  KORVANEL_INLINE static void unitButterfly(Point& a, Point& b) {
    const V dr = a.re - b.re;
    const V di = a.im - b.im;
    a.re = a.re + b.re;
    a.im = a.im + b.im;
    b.re = dr;
    b.im = di;
  }

  // The butterfly for a and b whose imaginary parts are both +0.0 (the real
  // half the first stage leaves): the products with those zeros are
  // skipped, which, as in the first stage, changes at most the sign of a
  // zero. a.im stays +0.0, the plain a.im + b.im.
  KORVANEL_INLINE static void realButterfly(Point& a, Point& b, double twRe, double twIm) {
    const V dr = a.re - b.re;
    a.re = a.re + b.re;
    b.re = dr * splat(twRe);
    b.im = dr * splat(twIm);
  }

  // First stage (half-span n) fused with the loading and the windowing: x[t]
  // = sample * window[t]. The imaginary input is all +0.0, so ai + bi is
  // +0.0, di * wi and di * wr are zeros, and dropping them changes at most
  // the sign of a zero result, which no later value can see (the transform
  // only adds and multiplies, and magnitudes square). The sums' imaginary
  // parts, all +0.0, are stored only with storeZeros: stageTriple<true>
  // takes them as +0.0 without reading them.
  KORVANEL_INLINE static void windowAndFirstStage(const Pass& p, bool storeZeros) {
    const BatchKernelArgs& a = p.a;
    const std::int32_t n = a.halfSize;
    double* __restrict x = a.work;
    const double* __restrict window = a.window;
    const double* __restrict twRe = a.twiddleRe;
    const double* __restrict twIm = a.twiddleIm;
    const std::int16_t* frames[W];
    for (std::int32_t l = 0; l < W; ++l) frames[l] = a.frames[p.first + l];
    for (std::int32_t k0 = 0; k0 < n; k0 += W) {
      V low[W], high[W];
      simd::loadPoints(frames, k0, low);
      simd::loadPoints(frames, k0 + n, high);
      for (std::int32_t j = 0; j < W; ++j) {
        const std::int32_t k = k0 + j;
        const V ar = low[j] * splat(window[k]);
        const V br = high[j] * splat(window[k + n]);
        const V dr = ar - br;
        simd::store(x + 2 * W * k, ar + br);
        if (storeZeros) simd::store(x + 2 * W * k + W, splat(0.0));
        storePoint(x, k + n, {dr * splat(twRe[n + k]), dr * splat(twIm[n + k])});
      }
    }
  }

  // Two stages at once, half-spans c and c/2 (c >= 4), on [lo, hi): each
  // group of four points goes through its four butterflies in registers, so
  // the data is read and written once for two stages. Group k = 0 has the
  // twiddle 1.0 in three of its butterflies.
  template <bool kFirst>
  KORVANEL_INLINE static void pairGroup(double* __restrict x, const double* __restrict twRe,
                                        const double* __restrict twIm, std::int32_t t, std::int32_t k,
                                        std::int32_t c) {
    const std::int32_t q = c / 2;
    Point p0 = loadPoint(x, t), p1 = loadPoint(x, t + q), p2 = loadPoint(x, t + c), p3 = loadPoint(x, t + c + q);
    if (kFirst) {
      unitButterfly(p0, p2);
    } else {
      butterfly(p0, p2, twRe[c + k], twIm[c + k]);
    }
    butterfly(p1, p3, twRe[c + q + k], twIm[c + q + k]);
    if (kFirst) {
      unitButterfly(p0, p1);
      unitButterfly(p2, p3);
    } else {
      butterfly(p0, p1, twRe[q + k], twIm[q + k]);
      butterfly(p2, p3, twRe[q + k], twIm[q + k]);
    }
    storePoint(x, t, p0);
    storePoint(x, t + q, p1);
    storePoint(x, t + c, p2);
    storePoint(x, t + c + q, p3);
  }

  KORVANEL_INLINE static void stagePair(double* __restrict x, const double* __restrict twRe,
                                        const double* __restrict twIm, std::int32_t lo, std::int32_t hi,
                                        std::int32_t c) {
    for (std::int32_t base = lo; base < hi; base += 2 * c) {
      pairGroup<true>(x, twRe, twIm, base, 0, c);
      for (std::int32_t k = 1; k < c / 2; ++k) pairGroup<false>(x, twRe, twIm, base + k, k, c);
    }
  }

  // One stage, half-span c, on [lo, hi); butterfly k = 0 has the twiddle 1.0.
  KORVANEL_INLINE static void stageSingle(double* __restrict x, const double* __restrict twRe,
                                          const double* __restrict twIm, std::int32_t lo, std::int32_t hi,
                                          std::int32_t c) {
    for (std::int32_t base = lo; base < hi; base += 2 * c) {
      Point a = loadPoint(x, base), b = loadPoint(x, base + c);
      unitButterfly(a, b);
      storePoint(x, base, a);
      storePoint(x, base + c, b);
      for (std::int32_t k = 1; k < c; ++k) {
        a = loadPoint(x, base + k);
        b = loadPoint(x, base + c + k);
        butterfly(a, b, twRe[c + k], twIm[c + k]);
        storePoint(x, base + k, a);
        storePoint(x, base + c + k, b);
      }
    }
  }

  KORVANEL_INLINE static void storeMagnitude(double* __restrict mags, std::int32_t bin, V re, V im) {
    simd::store(mags + kBatchLanes * bin, simd::sqrtLanes(re * re + im * im));
  }

  // The last stages from half-span c (2 or 1) on [lo, hi), with the bit
  // reversal and the magnitudes. Of the half-span-1 stage (twiddle 1.0) only
  // the sums are formed: they land at the even positions, which hold the
  // bins below n; the differences would be bins n..N-1.
  KORVANEL_INLINE static void lastStages(double* __restrict x, const double* __restrict twRe,
                                         const double* __restrict twIm, const std::int32_t* __restrict binAt,
                                         double* __restrict mags, std::int32_t lo, std::int32_t hi, std::int32_t c) {
    if (c == 1) {
      for (std::int32_t t = lo; t < hi; t += 2) {
        const Point p0 = loadPoint(x, t), p1 = loadPoint(x, t + 1);
        storeMagnitude(mags, binAt[t / 2], p0.re + p1.re, p0.im + p1.im);
      }
      return;
    }
    for (std::int32_t t = lo; t < hi; t += 4) {
      Point p0 = loadPoint(x, t), p1 = loadPoint(x, t + 1), p2 = loadPoint(x, t + 2), p3 = loadPoint(x, t + 3);
      unitButterfly(p0, p2);  // twiddle 0 of the stage: 1.0
      butterfly(p1, p3, twRe[3], twIm[3]);
      storeMagnitude(mags, binAt[t / 2], p0.re + p1.re, p0.im + p1.im);
      storeMagnitude(mags, binAt[t / 2 + 1], p2.re + p3.re, p2.im + p3.im);
    }
  }

  // One half of lastFourStages' group from t: the sums of its half-span-8
  // butterflies, or with kDifferences their rotated differences, through
  // the stages of half-spans 4, 2 and 1, then their four magnitudes.
  template <bool kDifferences>
  KORVANEL_INLINE static void lastThreeStagesOfHalf(double* __restrict x, const double* __restrict twRe,
                                                    const double* __restrict twIm,
                                                    const std::int32_t* __restrict binAt, double* __restrict mags,
                                                    std::int32_t t) {
    Point p[8];
    KORVANEL_UNROLL
    for (std::int32_t j = 0; j < 8; ++j) {
      Point a = loadPoint(x, t + j), b = loadPoint(x, t + j + 8);
      if (j == 0) {
        unitButterfly(a, b);
      } else {
        butterfly(a, b, twRe[8 + j], twIm[8 + j]);
      }
      p[j] = kDifferences ? b : a;
    }
    unitButterfly(p[0], p[4]);
    KORVANEL_UNROLL
    for (std::int32_t j = 1; j < 4; ++j) butterfly(p[j], p[j + 4], twRe[4 + j], twIm[4 + j]);
    KORVANEL_UNROLL
    for (std::int32_t g = 0; g < 8; g += 4) {
      unitButterfly(p[g], p[g + 2]);
      butterfly(p[g + 1], p[g + 3], twRe[3], twIm[3]);
    }
    const std::int32_t bin = (t + (kDifferences ? 8 : 0)) / 2;
    KORVANEL_UNROLL
    for (std::int32_t i = 0; i < 4; ++i) {
      storeMagnitude(mags, binAt[bin + i], p[2 * i].re + p[2 * i + 1].re, p[2 * i].im + p[2 * i + 1].im);
    }
  }

  // The last four stages, half-spans 8, 4, 2 and 1, on [lo, hi), with the
  // bit reversal and the magnitudes, as stagePair and lastStages form them
  // (twiddle 0 of each stage is 1.0; of the last stage only the sums). Of a
  // group of sixteen points, each half of the half-span-8 stage's output
  // goes through the other stages in registers, the sums' half first, then
  // the differences' half formed from the inputs read again: nothing is
  // stored but the magnitudes.
  KORVANEL_INLINE static void lastFourStages(double* __restrict x, const double* __restrict twRe,
                                             const double* __restrict twIm, const std::int32_t* __restrict binAt,
                                             double* __restrict mags, std::int32_t lo, std::int32_t hi) {
    for (std::int32_t t = lo; t < hi; t += 16) {
      lastThreeStagesOfHalf<false>(x, twRe, twIm, binAt, mags, t);
      lastThreeStagesOfHalf<true>(x, twRe, twIm, binAt, mags, t);
    }
  }

  // Three stages at once, half-spans c, c/2 and c/4 (c >= 8), on [lo, hi):
  // each group of eight points goes through its twelve butterflies in
  // registers, so the data is read and written once for three stages. Point
  // j of a group sits at t + j * c/4; with RealLow, the points of [lo, lo +
  // c) are real on entry (the real half after the first stage, whose
  // imaginary parts are taken as +0.0 instead of being read), and the
  // butterflies of the first two stages whose inputs are all real are
  // realButterfly.
  template <bool RealLow>
  KORVANEL_INLINE static void stageTriple(double* __restrict x, const double* __restrict twRe,
                                          const double* __restrict twIm, std::int32_t lo, std::int32_t hi,
                                          std::int32_t c) {
    const std::int32_t q = c / 2, e = c / 4;
    for (std::int32_t base = lo; base < hi; base += 2 * c) {
      for (std::int32_t k = 0; k < e; ++k) {
        const std::int32_t t = base + k;
        Point p[8];
        KORVANEL_UNROLL
        for (std::int32_t j = 0; j < 8; ++j) {
          if (RealLow && j < 4) {
            p[j] = {load(x + 2 * W * (t + j * e)), splat(0.0)};
          } else {
            p[j] = loadPoint(x, t + j * e);
          }
        }
        KORVANEL_UNROLL
        for (std::int32_t j = 0; j < 4; ++j) {
          if (RealLow) {
            realButterfly(p[j], p[j + 4], twRe[c + k + j * e], twIm[c + k + j * e]);
          } else {
            butterfly(p[j], p[j + 4], twRe[c + k + j * e], twIm[c + k + j * e]);
          }
        }
        KORVANEL_UNROLL
        for (std::int32_t j : {0, 1, 4, 5}) {
          if (RealLow && j < 4) {
            realButterfly(p[j], p[j + 2], twRe[q + k + (j % 2) * e], twIm[q + k + (j % 2) * e]);
          } else {
            butterfly(p[j], p[j + 2], twRe[q + k + (j % 2) * e], twIm[q + k + (j % 2) * e]);
          }
        }
        KORVANEL_UNROLL
        for (std::int32_t j = 0; j < 8; j += 2) butterfly(p[j], p[j + 1], twRe[e + k], twIm[e + k]);
        KORVANEL_UNROLL
        for (std::int32_t j = 0; j < 8; ++j) storePoint(x, t + j * e, p[j]);
      }
    }
  }

  // Stages from half-span c down on [lo, hi), a whole number of groups; x
  // and binAt address point 0 of the range's numbering. With pairEnd the
  // last two stages come as a pair with the magnitudes (the last four, from
  // half-span 8), whose square roots then overlap the butterflies.
  KORVANEL_INLINE static void stagesOn(const Pass& p, double* __restrict x, const std::int32_t* binAt,
                                       std::int32_t lo, std::int32_t hi, std::int32_t c, bool pairEnd = false) {
    const BatchKernelArgs& a = p.a;
    if constexpr (!Isa::kWideGroups) {
      // Groups of four points: eight vectors, which fit sixteen registers.
      // An odd number of stages left starts with a single one, so that the
      // last two come as a pair with the magnitudes.
      if (c >= 4 && std::bit_width(static_cast<unsigned>(c)) % 2 == 1) {
        stageSingle(x, a.twiddleRe, a.twiddleIm, lo, hi, c);
        c /= 2;
      }
      for (; c >= 4; c /= 4) stagePair(x, a.twiddleRe, a.twiddleIm, lo, hi, c);
      lastStages(x, a.twiddleRe, a.twiddleIm, binAt, p.mags(), lo, hi, c);
      return;
    }
    for (; c >= (pairEnd ? 16 : 8); c /= 8) stageTriple<false>(x, a.twiddleRe, a.twiddleIm, lo, hi, c);
    if (c == 8) {
      lastFourStages(x, a.twiddleRe, a.twiddleIm, binAt, p.mags(), lo, hi);
      return;
    }
    if (c >= 4) {
      stagePair(x, a.twiddleRe, a.twiddleIm, lo, hi, c);
      c /= 4;
    }
    lastStages(x, a.twiddleRe, a.twiddleIm, binAt, p.mags(), lo, hi, c);
  }

  // Stages after the first: large spans over the whole frame, then block
  // by block once a group fits in kBlockPoints.
  KORVANEL_INLINE static bool startsWithRealTriple(const BatchKernelArgs& a) {
    const std::int32_t c = a.halfSize / 2;
    return c >= 8 && 2 * c > kBlockPoints;
  }

  KORVANEL_INLINE static void remainingStages(const Pass& p) {
    const BatchKernelArgs& a = p.a;
    std::int32_t c = a.halfSize / 2;
    if (startsWithRealTriple(a)) {
      stageTriple<true>(a.work, a.twiddleRe, a.twiddleIm, 0, a.halfSize, c);
      stageTriple<false>(a.work, a.twiddleRe, a.twiddleIm, a.halfSize, a.fftSize, c);
      c /= 8;
    }
    for (; c >= 8 && 2 * c > kBlockPoints; c /= 8) stageTriple<false>(a.work, a.twiddleRe, a.twiddleIm, 0, a.fftSize, c);
    const std::int32_t block = std::max(2 * c, 2);
    for (std::int32_t lo = 0; lo < a.fftSize; lo += block) stagesOn(p, a.work, a.binAt, lo, lo + block, c);
  }

  // The plain norm's sum over bins 1..n-1 of the magnitudes at mags, in
  // its order, each lane for itself; the passes' sums side by side, so that
  // their chains of dependent additions overlap. Advanced a stretch at a
  // time (to), it can run between other work that does not wait for it.
  struct NormChain {
    const double* __restrict mags;
    std::int32_t end;
    std::int32_t next = 1;
    V sum[kPasses];

    KORVANEL_INLINE NormChain(const double* m, std::int32_t halfSize) : mags(m), end(halfSize) {
      for (std::int32_t p = 0; p < kPasses; ++p) sum[p] = splat(0.0);
    }
    // Adds the bins below `until` not yet added.
    KORVANEL_INLINE void to(std::int32_t until) {
      for (until = std::min(until, end); next < until; ++next) {
        KORVANEL_UNROLL
        for (std::int32_t p = 0; p < kPasses; ++p) {
          const V m = load(mags + kBatchLanes * next + p * W);
          sum[p] = sum[p] + m * m;
        }
      }
    }
    // The next kCount bins, which must lie below end.
    template <std::int32_t kCount>
    KORVANEL_INLINE void add() {
      KORVANEL_UNROLL
      for (std::int32_t i = 0; i < kCount; ++i) {
        KORVANEL_UNROLL
        for (std::int32_t p = 0; p < kPasses; ++p) {
          const V m = load(mags + kBatchLanes * (next + i) + p * W);
          sum[p] = sum[p] + m * m;
        }
      }
      next += kCount;
    }
    KORVANEL_INLINE void finish(double* sums) {
      to(end);
      for (std::int32_t p = 0; p < kPasses; ++p) simd::store(sums + p * W, sum[p]);
    }
  };

  // The squared norms of a.mags alone.
  static void squaredNorms(const BatchKernelArgs& a) { NormChain(a.mags, a.halfSize).finish(a.sums); }

  // The shared-column form (spectral/column_layout.h), Q = N / 16. The
  // first four stages pair points Q apart, so they work on the sixteen
  // points k, k + Q, ..., k + 15Q of a column k, and point m of lane l is
  // sample k + (l + m) Q of the batch: lane l + 1's point m - 1. Column k
  // therefore holds the 23 samples k + iQ (i = 0..22), and the W lanes of
  // point m of the pass from lane f are its entries f + m .. f + m + W - 1,
  // one load.
  //
  // Column k holds entry i at columns[kColumnRows * k + i]. Rows of W
  // columns are turned into columns W at a time by loadPoints' transpose;
  // near the end of the samples, entry by entry with zeros past the end.
  KORVANEL_INLINE static void fillColumns(const BatchKernelArgs& a) {
    const std::int32_t q = a.fftSize / kColumnPoints;
    double* __restrict columns = a.columns;
    if (a.available >= std::int64_t{kColumnRows} * q && q % W == 0) {
      for (std::int32_t i0 = 0; i0 < kColumnRows; i0 += W) {
        const std::int16_t* rows[W];
        for (std::int32_t r = 0; r < W; ++r) rows[r] = a.samples + (i0 + r) * q;
        for (std::int32_t k0 = 0; k0 < q; k0 += W) {
          V cols[W];
          simd::loadPoints(rows, k0, cols);
          for (std::int32_t j = 0; j < W; ++j) simd::store(columns + kColumnRows * (k0 + j) + i0, cols[j]);
        }
      }
      return;
    }
    for (std::int32_t i = 0; i < kColumnRows; ++i) {
      const std::int64_t rowStart = std::int64_t{i} * q;
      const auto valid = static_cast<std::int32_t>(std::clamp<std::int64_t>(a.available - rowStart, 0, q));
      for (std::int32_t k = 0; k < valid; ++k) columns[kColumnRows * k + i] = a.samples[rowStart + k];
      for (std::int32_t k = valid; k < q; ++k) columns[kColumnRows * k + i] = 0.0;
    }
  }

  // After the first four stages the transform falls into sixteen
  // independent blocks of Q points. Block b is stored from point b * (Q +
  // 1): with the spare point between blocks the sixteen points of a column
  // do not all fall into the same first-level cache set.
  KORVANEL_INLINE static std::int32_t blockStart(std::int32_t q, std::int32_t b) { return b * (q + 1); }

  // Stages of half-span 4Q, 2Q and Q on one half of a column's points
  // after the stage of 8Q: the sums' half (kSums: points 0..3 real, so its
  // butterflies with only real inputs are realButterfly) or the
  // differences' half. The halves are independent from here on.
  template <bool kSums>
  KORVANEL_INLINE static void columnHalfStages(Point* p, const double* __restrict c) {
    KORVANEL_UNROLL
    for (std::int32_t m = 0; m < 4; ++m) {
      if (kSums) {
        realButterfly(p[m], p[m + 4], c[columnTwiddleRe(4) + m], c[columnTwiddleIm(4) + m]);
      } else {
        butterfly(p[m], p[m + 4], c[columnTwiddleRe(4) + m], c[columnTwiddleIm(4) + m]);
      }
    }
    KORVANEL_UNROLL
    for (std::int32_t m = 0; m < 2; ++m) {
      if (kSums) {
        realButterfly(p[m], p[m + 2], c[columnTwiddleRe(2) + m], c[columnTwiddleIm(2) + m]);
      } else {
        butterfly(p[m], p[m + 2], c[columnTwiddleRe(2) + m], c[columnTwiddleIm(2) + m]);
      }
      butterfly(p[m + 4], p[m + 6], c[columnTwiddleRe(2) + m], c[columnTwiddleIm(2) + m]);
    }
    if (kSums) {
      realButterfly(p[0], p[1], c[columnTwiddleRe(1)], c[columnTwiddleIm(1)]);
    } else {
      butterfly(p[0], p[1], c[columnTwiddleRe(1)], c[columnTwiddleIm(1)]);
    }
    KORVANEL_UNROLL
    for (std::int32_t m = 2; m < 8; m += 2) butterfly(p[m], p[m + 1], c[columnTwiddleRe(1)], c[columnTwiddleIm(1)]);
  }

  // Stages of half-span 8Q, 4Q, 2Q and Q on column k, in registers. As in
  // the first stage, the points whose inputs are all real (the sums'
  // branch) go through realButterfly; point 0 stays real to the end and is
  // stored with the +0.0 imaginary part the plain sums give. The sums' half
  // goes through its stages while the differences wait unrotated (eight
  // vectors, not sixteen), so that the points fit the 32 registers without
  // spilling. The window values and twiddle factors a column reads come
  // from its own row of columnConstants, so they stream in one cache line
  // after another. kQ is Q when it is known at compile time (every offset
  // becomes a constant), else 0.
  template <std::int32_t kQ>
  KORVANEL_INLINE static void columnStages(const Pass& pass, std::int32_t k) {
    const BatchKernelArgs& a = pass.a;
    const std::int32_t q = kQ > 0 ? kQ : a.fftSize / kColumnPoints;
    const double* __restrict column = a.columns + kColumnRows * k + pass.first;
    const double* __restrict c = a.columnConstants + kColumnConstants * k;
    double* __restrict out = a.work + static_cast<std::ptrdiff_t>(2 * W) * k;
    constexpr std::int32_t half = kColumnPoints / 2;
    Point p[half];
    V differences[half];
    KORVANEL_UNROLL
    for (std::int32_t m = 0; m < half; ++m) {
      const V ar = load(column + m) * splat(c[m]);
      const V br = load(column + m + half) * splat(c[m + half]);
      differences[m] = ar - br;
      p[m] = {ar + br, splat(0.0)};
    }
    columnHalfStages<true>(p, c);
    KORVANEL_UNROLL
    for (std::int32_t m = 0; m < half; ++m) storePoint(out, blockStart(q, m), p[m]);
    KORVANEL_UNROLL
    for (std::int32_t m = 0; m < half; ++m) {
      const V dr = differences[m];
      p[m] = {dr * splat(c[columnTwiddleRe(half) + m]), dr * splat(c[columnTwiddleIm(half) + m])};
    }
    columnHalfStages<false>(p, c);
    KORVANEL_UNROLL
    for (std::int32_t m = 0; m < half; ++m) storePoint(out, blockStart(q, m + half), p[m]);
  }

  // The same four stages in two halves of four-point groups, for builds
  // with sixteen vector registers (a column's sixteen points are 32 vectors,
  // which spilled): stages 8Q and 4Q close over the points m, m + 4, m + 8,
  // m + 12, stages 2Q and Q over 4g .. 4g + 3; the points wait in between
  // in `held`, in the first-level cache. Each butterfly is the one of
  // columnStages, so every value is the same.
  template <std::int32_t kQ>
  KORVANEL_INLINE static void columnStagesInHalves(const Pass& pass, std::int32_t k, Point* held) {
    const BatchKernelArgs& a = pass.a;
    const std::int32_t q = kQ > 0 ? kQ : a.fftSize / kColumnPoints;
    const double* __restrict column = a.columns + kColumnRows * k + pass.first;
    const double* __restrict c = a.columnConstants + kColumnConstants * k;
    constexpr std::int32_t half = kColumnPoints / 2;
    KORVANEL_UNROLL
    for (std::int32_t m = 0; m < 4; ++m) {
      Point p[4];  // points m, m + 4, m + 8, m + 12
      KORVANEL_UNROLL
      for (std::int32_t i = 0; i < 2; ++i) {
        const std::int32_t at = m + 4 * i;
        const V ar = load(column + at) * splat(c[at]);
        const V br = load(column + at + half) * splat(c[at + half]);
        const V dr = ar - br;
        p[i] = {ar + br, splat(0.0)};
        p[i + 2] = {dr * splat(c[columnTwiddleRe(half) + at]), dr * splat(c[columnTwiddleIm(half) + at])};
      }
      realButterfly(p[0], p[1], c[columnTwiddleRe(4) + m], c[columnTwiddleIm(4) + m]);
      butterfly(p[2], p[3], c[columnTwiddleRe(4) + m], c[columnTwiddleIm(4) + m]);
      KORVANEL_UNROLL
      for (std::int32_t i = 0; i < 4; ++i) held[m + 4 * i] = p[i];
    }
    double* __restrict out = a.work + static_cast<std::ptrdiff_t>(2 * W) * k;
    KORVANEL_UNROLL
    for (std::int32_t g = 0; g < kColumnPoints; g += 4) {
      Point p[4] = {held[g], held[g + 1], held[g + 2], held[g + 3]};
      KORVANEL_UNROLL
      for (std::int32_t m = 0; m < 2; ++m) {
        if (g == 0) {
          realButterfly(p[m], p[m + 2], c[columnTwiddleRe(2) + m], c[columnTwiddleIm(2) + m]);
        } else {
          butterfly(p[m], p[m + 2], c[columnTwiddleRe(2) + m], c[columnTwiddleIm(2) + m]);
        }
      }
      if (g == 0) {
        realButterfly(p[0], p[1], c[columnTwiddleRe(1)], c[columnTwiddleIm(1)]);
      } else {
        butterfly(p[0], p[1], c[columnTwiddleRe(1)], c[columnTwiddleIm(1)]);
      }
      butterfly(p[2], p[3], c[columnTwiddleRe(1)], c[columnTwiddleIm(1)]);
      KORVANEL_UNROLL
      for (std::int32_t i = 0; i < 4; ++i) storePoint(out, blockStart(q, g + i), p[i]);
    }
  }

  // With kChain, a stretch of the pending norms' chain after each column:
  // its additions wait on one another, the columns' work does not wait on
  // them, so the two overlap.
  template <std::int32_t kQ, bool kChain>
  KORVANEL_INLINE static void columnsStages(const Pass& p, std::int32_t q, NormChain* chain) {
    const std::int32_t stretch = (p.a.halfSize + q - 1) / q;
    if constexpr (Isa::kWideGroups) {
      if constexpr (kChain && kQ > 0) {
        // The shipped sizes: a stretch of kStretch bins after every column but the last.
        constexpr std::int32_t kStretch = SadConfig{}.halfSize / kQ;
        for (std::int32_t k = 0; k + 1 < q; ++k) {
          columnStages<kQ>(p, k);
          chain->template add<kStretch>();
        }
        columnStages<kQ>(p, q - 1);
        return;
      }
      for (std::int32_t k = 0; k < q; ++k) {
        columnStages<kQ>(p, k);
        if constexpr (kChain) chain->to((k + 1) * stretch + 1);
      }
    } else {
      Point held[kColumnPoints];
      for (std::int32_t k = 0; k < q; ++k) {
        columnStagesInHalves<kQ>(p, k, held);
        if constexpr (kChain) chain->to((k + 1) * stretch + 1);
      }
    }
  }

  KORVANEL_INLINE static void columnTransform(const Pass& p, NormChain* chain) {
    const BatchKernelArgs& a = p.a;
    const std::int32_t q = a.fftSize / kColumnPoints;
    if (q == kShippedColumnHop) {
      if (chain != nullptr) {
        columnsStages<kShippedColumnHop, true>(p, q, chain);
      } else {
        columnsStages<kShippedColumnHop, false>(p, q, chain);
      }
    } else {
      columnsStages<0, false>(p, q, chain);
    }
    for (std::int32_t b = 0; b < kColumnPoints; ++b) {
      double* block = a.work + static_cast<std::ptrdiff_t>(2 * W) * blockStart(q, b);
      stagesOn(p, block, a.binAt + b * q / 2, 0, q, q / 2, true);
    }
  }

  // The pending batch's chain runs between the first pass's column stages
  // (of the shipped column hop; in other forms after the transform).
  static void measure(const BatchKernelArgs& a) {
    if (a.columns != nullptr) fillColumns(a);
    NormChain pending(a.pendingMags, a.halfSize);
    for (std::int32_t first = 0; first < kBatchLanes; first += W) {
      const Pass p{a, first};
      if (a.columns != nullptr) {
        columnTransform(p, first == 0 && a.pendingMags != nullptr ? &pending : nullptr);
      } else {
        windowAndFirstStage(p, !startsWithRealTriple(a));
        remainingStages(p);
      }
    }
    if (a.pendingMags != nullptr) {
      pending.finish(a.sums);
    } else {
      NormChain(a.mags, a.halfSize).finish(a.sums);
    }
  }

  // Normalised spectra of all lanes, written as one row per lane for the
  // scoring: W bins of W lanes at a time, turned from lanes into rows by a
  // transpose. Quotients as the division gives them (Isa::quotients, W bins
  // at a time: the AVX-512 build tests the W vectors' range once).
  static void normalise(const NormaliseArgs& a) {
    const double* __restrict mags = a.mags;
    double* __restrict rows = a.rows;
    for (std::int32_t first = 0; first < kBatchLanes; first += W) {
      const V norms = load(a.norms + first);
      const V reciprocals = splat(1.0) / norms;
      double* __restrict laneRows = rows + static_cast<std::ptrdiff_t>(first) * a.halfSize;
      std::int32_t k = a.lo;
      for (; k + W <= a.hi; k += W) {
        V bins[W], quotients[W], byLane[W];
        for (std::int32_t j = 0; j < W; ++j) bins[j] = load(mags + kBatchLanes * (k + j) + first);
        Isa::template quotients<W>(bins, quotients, norms, reciprocals);
        simd::transpose(quotients, byLane);
        for (std::int32_t l = 0; l < W; ++l) simd::store(laneRows + static_cast<std::ptrdiff_t>(l) * a.halfSize + k, byLane[l]);
      }
      for (; k < a.hi; ++k) {
        const V q = Isa::quotient(load(mags + kBatchLanes * k + first), norms, reciprocals);
        for (std::int32_t l = 0; l < W; ++l) laneRows[static_cast<std::ptrdiff_t>(l) * a.halfSize + k] = simd::lane(q, l);
      }
    }
  }
};

}  // namespace korvanel
