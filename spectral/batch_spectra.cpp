#include "spectral/batch_spectra.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "spectral/frame_bounds.h"
#include "spectral/lanes.h"

namespace korvanel {
namespace {

static_assert(kBatchLanes == kLaneCount, "one frame per lane");

// Everything one batch needs, as raw pointers so the kernel can be compiled
// for several instruction sets without touching library code.
struct KernelArgs {
  const std::int16_t* frames[kBatchLanes];  // first sample of each lane's frame
  const double* window;
  const double* twiddleRe;
  const double* twiddleIm;
  const std::int32_t* bitReversed;
  double* work;  // complex point t of lane l: re at (2t)*4 + l, im at (2t+1)*4 + l
  double* mags;  // bin k of lane l at k*4 + l
  double* sums;  // per lane: sum of mags[k]^2, k = 1..n-1
  std::int32_t halfSize;
  std::int32_t fftSize;
};

// First stage (half-span n) fused with the windowing. The imaginary input is
// all +0.0, so ai + bi is +0.0, di * wi and di * wr are zeros, and dropping
// them changes at most the sign of a zero result, which no later value can
// see (the transform only adds and multiplies, and magnitudes square).
KORVANEL_INLINE void windowAndFirstStage(const KernelArgs& a) {
  const std::int32_t n = a.halfSize;
  double* x = a.work;
  for (std::int32_t k = 0; k < n; ++k) {
    const std::int32_t g = k, h = k + n;
    const Lanes wa = broadcast(a.window[g]);
    const Lanes wb = broadcast(a.window[h]);
    const Lanes ar = Lanes{static_cast<double>(a.frames[0][g]), static_cast<double>(a.frames[1][g]),
                           static_cast<double>(a.frames[2][g]), static_cast<double>(a.frames[3][g])} *
                     wa;
    const Lanes br = Lanes{static_cast<double>(a.frames[0][h]), static_cast<double>(a.frames[1][h]),
                           static_cast<double>(a.frames[2][h]), static_cast<double>(a.frames[3][h])} *
                     wb;
    const Lanes dr = ar - br;
    store(x + 8 * g, ar + br);
    store(x + 8 * g + 4, broadcast(0.0));
    store(x + 8 * h, dr * broadcast(a.twiddleRe[n + k]));
    store(x + 8 * h + 4, dr * broadcast(a.twiddleIm[n + k]));
  }
}

KORVANEL_INLINE void butterfly(double* x, std::int32_t g, std::int32_t h, double twRe, double twIm) {
  const Lanes ar = load(x + 8 * g), ai = load(x + 8 * g + 4);
  const Lanes br = load(x + 8 * h), bi = load(x + 8 * h + 4);
  const Lanes wr = broadcast(twRe), wi = broadcast(twIm);
  const Lanes dr = ar - br;
  const Lanes di = ai - bi;
  store(x + 8 * h, dr * wr - di * wi);
  store(x + 8 * h + 4, dr * wi + di * wr);
  store(x + 8 * g, ar + br);
  store(x + 8 * g + 4, ai + bi);
}

// Stages with half-spans n/2 .. 2, group by group.
KORVANEL_INLINE void middleStages(const KernelArgs& a) {
  for (std::int32_t half = a.halfSize / 2; half >= 2; half /= 2) {
    const std::int32_t span = 2 * half;
    for (std::int32_t base = 0; base < a.fftSize; base += span) {
      for (std::int32_t k = 0; k < half; ++k) {
        butterfly(a.work, base + k, base + k + half, a.twiddleRe[half + k], a.twiddleIm[half + k]);
      }
    }
  }
}

// Last stage (half-span 1, twiddle 1.0) fused with the bit reversal and the
// magnitudes. Bin k < n lies at an even position g, where the stage leaves
// x[g] + x[g + 1]; the odd positions hold bins n..N-1, which are not used.
KORVANEL_INLINE void lastStageAndMagnitudes(const KernelArgs& a) {
  const double* x = a.work;
  for (std::int32_t k = 0; k < a.halfSize; ++k) {
    const std::int32_t g = a.bitReversed[k];
    const Lanes re = load(x + 8 * g) + load(x + 8 * (g + 1));
    const Lanes im = load(x + 8 * g + 4) + load(x + 8 * (g + 1) + 4);
    store(a.mags + 4 * k, sqrtLanes(re * re + im * im));
  }
}

// The plain norm's sum, in its order, each lane for itself.
KORVANEL_INLINE void squaredNorms(const KernelArgs& a) {
  Lanes sum = broadcast(0.0);
  for (std::int32_t k = 1; k < a.halfSize; ++k) {
    const Lanes m = load(a.mags + 4 * k);
    sum = sum + m * m;
  }
  store(a.sums, sum);
}

KORVANEL_INLINE void runKernel(const KernelArgs& a) {
  if (a.halfSize >= 2) {
    windowAndFirstStage(a);
    middleStages(a);
    lastStageAndMagnitudes(a);
    squaredNorms(a);
    return;
  }
  // N = 2: the first stage is the last; no bins beyond 0 enter the norm.
  store(a.sums, broadcast(0.0));
}

KORVANEL_KERNEL_VARIANTS(measureBatch, const KernelArgs&, runKernel)

// Where the plain reordering moves each position: after it, index i holds
// what the stages left at position permutation[i].
Int32Array bitReversalOf(std::int32_t fftSize, std::int32_t halfSize) {
  Int32Array permutation(fftSize);
  std::iota(permutation.begin(), permutation.end(), 0);
  std::int32_t j = 0;
  for (std::int32_t i = 0; i < fftSize - 1; ++i) {
    if (i > j) std::swap(permutation[i], permutation[j]);
    std::int32_t m = halfSize;
    while (j >= m) {
      j -= m;
      m /= 2;
    }
    j += m;
  }
  permutation.resize(halfSize);
  return permutation;
}

}  // namespace

BatchSpectra::BatchSpectra(const FftEngine& engine, std::int32_t frameHop)
    : halfSize(engine.halfSize), fftSize(engine.fftSize), hop(frameHop), window(engine.window) {
  twiddleRe.assign(fftSize, 0.0);
  twiddleIm.assign(fftSize, 0.0);
  for (std::int32_t half = halfSize; half >= 1; half /= 2) {
    const double stepCos = engine.cosTable[half];
    const double stepSin = engine.sinTable[half] * -1.0;
    double wr = 1.0;
    double wi = 0.0;
    for (std::int32_t k = 0; k < half; ++k) {
      twiddleRe[half + k] = wr;
      twiddleIm[half + k] = wi;
      const double nextWr = stepCos * wr - stepSin * wi;
      const double nextWi = wi * stepCos + stepSin * wr;
      wr = nextWr;
      wi = nextWi;
    }
  }
  bitReversed = bitReversalOf(fftSize, halfSize);
  for (std::int32_t position : bitReversed) {
    if (position % 2 != 0) throw std::logic_error("bin below n at an odd position after the stages");
  }
  work.assign(static_cast<std::size_t>(fftSize) * 2 * kBatchLanes, 0.0);
  mags.assign(static_cast<std::size_t>(halfSize) * kBatchLanes, 0.0);
  spectra.assign(static_cast<std::size_t>(halfSize) * kBatchLanes, 0.0);
  silentFrame.assign(fftSize, 0);
  normHi = halfSize;
}

void BatchSpectra::restrictNormalisedBins(std::int32_t lo, std::int32_t hi) {
  normLo = std::clamp(lo, 1, halfSize);
  normHi = std::clamp(hi, normLo, halfSize);
}

void BatchSpectra::measure(std::span<const std::int16_t> samples, std::int32_t firstStart, std::int32_t limit) {
  KernelArgs args{};
  // A lane whose frame does not fit reads a frame of silence: the kernel's
  // work is the same, its result is thrown away.
  bool anyFits = false;
  for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) {
    const std::int64_t start = std::int64_t{firstStart} + std::int64_t{lane} * hop;
    const bool fits = start <= INT32_MAX && frameFits(static_cast<std::int32_t>(start), fftSize, limit, samples.size());
    measured[lane] = fits;
    anyFits = anyFits || fits;
    if (fits) {
      args.frames[lane] = samples.data() + start;
    } else {
      args.frames[lane] = silentFrame.data();
    }
  }
  normalised = false;
  energies.fill(0.0);
  if (!anyFits) return;
  double sums[kBatchLanes];
  args.window = window.data();
  args.twiddleRe = twiddleRe.data();
  args.twiddleIm = twiddleIm.data();
  args.bitReversed = bitReversed.data();
  args.work = work.data();
  args.mags = mags.data();
  args.sums = sums;
  args.halfSize = halfSize;
  args.fftSize = fftSize;
  measureBatchBest(args);
  for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) {
    if (measured[lane] && sums[lane] > 0.0) energies[lane] = std::sqrt(sums[lane]);
  }
}

const double* BatchSpectra::normSpectrum(std::int32_t lane) {
  if (!normalised) {
    // All lanes at once: one vector division per bin. A lane without energy
    // divides by 1.0; its row is never read.
    Lanes norm;
    for (std::int32_t l = 0; l < kBatchLanes; ++l) norm[l] = energies[l] > 0.0 ? energies[l] : 1.0;
    for (std::int32_t k = normLo; k < normHi; ++k) {
      const Lanes q = load(mags.data() + 4 * k) / norm;
      for (std::int32_t l = 0; l < kBatchLanes; ++l) spectra[static_cast<std::size_t>(l) * halfSize + k] = q[l];
    }
    for (std::int32_t l = 0; l < kBatchLanes; ++l) spectra[static_cast<std::size_t>(l) * halfSize] = energies[l];
    normalised = true;
  }
  return spectra.data() + static_cast<std::size_t>(lane) * halfSize;
}

}  // namespace korvanel
