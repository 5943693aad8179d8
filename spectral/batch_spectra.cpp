#include "spectral/batch_spectra.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <stdexcept>

#include "simd/dispatch.h"
#include "spectral/batch_kernel_args.h"
#include "spectral/frame_bounds.h"
#include "spectral/spectral_tables.h"

namespace korvanel {
namespace {

const auto kKernels = KORVANEL_KERNEL_TABLE(kBatchKernels);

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

// In runs of 64, so that speech and noise, whose first samples are seldom
// all zero, stop after one; within a run the OR of all is one vector
// operation per few samples.
bool allZero(std::span<const std::int16_t> samples) {
  constexpr std::size_t kRun = 64;
  for (std::size_t at = 0; at < samples.size(); at += kRun) {
    const std::size_t end = std::min(samples.size(), at + kRun);
    std::int32_t any = 0;
    for (std::size_t i = at; i < end; ++i) any |= samples[i];
    if (any != 0) return false;
  }
  return true;
}

// Whether the samples of every lane that fits are all zero. Lanes fit from
// the first on: a later start only ends later.
bool fittingFramesAreSilent(const std::array<bool, kBatchLanes>& fits, std::int32_t hop, std::int32_t fftSize,
                            std::span<const std::int16_t> samples, std::int64_t firstStart) {
  std::int32_t fitting = 0;
  while (fitting < kBatchLanes && fits[fitting]) ++fitting;
  const std::int64_t length = std::int64_t{fitting - 1} * hop + fftSize;
  return allZero(samples.subspan(static_cast<std::size_t>(firstStart), static_cast<std::size_t>(length)));
}

// One allocation, in the order the kernel streams through them: the column
// constants and columns, the work area, the magnitudes (the batch's and the
// one ahead), the rows. Laid out like this, every array's place relative to
// the others is the same on every call; as separate allocations their
// relative placement changed from call to call, and some placements cost a
// fifth of the speed in cache conflicts.
void layOutArena(BatchSpectra& s, bool sharedColumns) {
  const std::size_t sizes[] = {
      sharedColumns ? static_cast<std::size_t>(s.hop) * kColumnConstants : 0,
      sharedColumns ? static_cast<std::size_t>(s.hop) * kColumnRows : 0,
      // with a spare point after each block of the shared-column form
      static_cast<std::size_t>(s.fftSize + kColumnPoints) * 2 * kBatchLanes,
      static_cast<std::size_t>(s.halfSize) * kBatchLanes,
      static_cast<std::size_t>(s.halfSize) * kBatchLanes,
      static_cast<std::size_t>(s.halfSize) * kBatchLanes,
  };
  std::span<double>* views[] = {&s.columnConstants, &s.columns, &s.work, &s.mags, &s.aheadMags, &s.spectra};
  constexpr std::size_t kLineDoubles = 64 / sizeof(double);
  std::size_t total = kLineDoubles;  // room to start on a cache line
  for (const std::size_t size : sizes) total += size;
  s.arena.assign(total, 0.0);
  double* at = s.arena.data();
  while (reinterpret_cast<std::uintptr_t>(at) % 64 != 0) ++at;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    *views[i] = std::span<double>(at, sizes[i]);
    at += sizes[i];
  }
}

// Row k: the window at the column's sixteen points, then, for the stages of
// half-span 8, 4, 2 and 1 times the hop, the twiddles of the column's
// butterflies k + m * hop (real parts, then imaginary parts).
void fillColumnConstants(BatchSpectra& s) {
  for (std::int32_t k = 0; k < s.hop; ++k) {
    double* row = s.columnConstants.data() + static_cast<std::ptrdiff_t>(k) * kColumnConstants;
    for (std::int32_t m = 0; m < kColumnPoints; ++m) row[m] = s.window[k + m * s.hop];
    for (std::int32_t pairs = kColumnPoints / 2; pairs >= 1; pairs /= 2) {
      for (std::int32_t m = 0; m < pairs; ++m) row[columnTwiddleRe(pairs) + m] = s.twiddleRe[(pairs + m) * s.hop + k];
      for (std::int32_t m = 0; m < pairs; ++m) row[columnTwiddleIm(pairs) + m] = s.twiddleIm[(pairs + m) * s.hop + k];
    }
  }
}

}  // namespace

BatchSpectra::BatchSpectra(const FftEngine& engine, std::int32_t frameHop)
    : halfSize(engine.halfSize), fftSize(engine.fftSize), hop(frameHop), window(engine.window) {
  activeKernelIsa();  // a kernel forced from the environment that cannot run is an error here
  if (halfSize < kBatchLanes) throw std::invalid_argument("batched spectra need a half size of at least 8");
  twiddleRe.assign(fftSize, 0.0);
  twiddleIm.assign(fftSize, 0.0);
  fillTwiddles(halfSize, engine.cosTable, engine.sinTable, twiddleRe, twiddleIm);
  bitReversed = bitReversalOf(fftSize, halfSize);
  binAt.assign(halfSize, 0);
  for (std::int32_t k = 0; k < halfSize; ++k) {
    if (bitReversed[k] % 2 != 0) throw std::logic_error("bin below n at an odd position after the stages");
    binAt[bitReversed[k] / 2] = k;
  }
  // Room for the spare point between blocks of the shared-column form.
  silentFrame.assign(fftSize, 0);
  layOutArena(*this, hop == fftSize / kColumnPoints && hop >= 2);
  if (!columns.empty()) fillColumnConstants(*this);
  normHi = halfSize;
}

void BatchSpectra::restrictNormalisedBins(std::int32_t lo, std::int32_t hi) {
  normLo = std::clamp(lo, 1, halfSize);
  normHi = std::clamp(hi, normLo, halfSize);
}

// A lane whose frame does not fit reads a frame of silence: the kernel's
// work is the same, its result is thrown away.
BatchSpectra::Content BatchSpectra::prepare(BatchKernelArgs& args, std::array<bool, kBatchLanes>& fitting,
                                            std::span<const std::int16_t> samples, std::int64_t firstStart,
                                            std::int32_t limit) {
  bool anyFits = false;
  for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) {
    const std::int64_t start = firstStart + std::int64_t{lane} * hop;
    const bool fits = start <= INT32_MAX && frameFits(static_cast<std::int32_t>(start), fftSize, limit, samples.size());
    fitting[lane] = fits;
    anyFits = anyFits || fits;
    args.frames[lane] = fits ? samples.data() + start : silentFrame.data();
  }
  if (!anyFits) return Content::Empty;
  // Every frame that fits is all zeros, and so is the silent frame of the
  // others: the window is positive, so the windowed samples are +0.0, the
  // transform's sums and products are zeros (of either sign), every
  // magnitude is the +0.0 square root of their +0.0 squares, and every
  // energy is 0.0, which is what the transform would leave.
  if (fittingFramesAreSilent(fitting, hop, fftSize, samples, firstStart)) return Content::Silent;
  args.window = window.data();
  args.twiddleRe = twiddleRe.data();
  args.twiddleIm = twiddleIm.data();
  args.binAt = binAt.data();
  args.work = work.data();
  args.halfSize = halfSize;
  args.fftSize = fftSize;
  if (!columns.empty()) {
    // Lanes share their samples. Nothing at or after limit - 1 is read: no
    // frame that fits reaches it, and lanes that do not fit are thrown away.
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), std::int64_t{limit} - 1);
    args.available = std::max<std::int64_t>(end - firstStart, 0);
    args.samples = args.available > 0 ? samples.data() + firstStart : samples.data();
    args.columns = columns.data();
    args.columnConstants = columnConstants.data();
  }
  return Content::Sound;
}

bool BatchSpectra::transform(BatchKernelArgs& args, Content content, std::span<double> into,
                             const double* pendingMags, double* sums) {
  if (content == Content::Empty) return false;
  if (content == Content::Silent) {
    std::fill(into.begin(), into.end(), 0.0);
    return false;
  }
  args.mags = into.data();
  args.pendingMags = pendingMags;
  args.sums = sums;
  kKernels.active()->measure(args);
  return true;
}

void BatchSpectra::takeEnergies(const double* sums) {
  for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) {
    if (measured[lane] && sums[lane] > 0.0) energies[lane] = std::sqrt(sums[lane]);
  }
}

void BatchSpectra::measure(std::span<const std::int16_t> samples, std::int32_t firstStart, std::int32_t limit) {
  ahead_.held = false;
  BatchKernelArgs args;
  const Content content = prepare(args, measured, samples, firstStart, limit);
  normalised = false;
  energies.fill(0.0);
  double sums[kBatchLanes];
  if (transform(args, content, mags, nullptr, sums)) takeEnergies(sums);
}

void BatchSpectra::measureAhead(std::span<const std::int16_t> samples, std::int32_t firstStart, std::int32_t limit) {
  const bool held = ahead_.held && ahead_.data == samples.data() && ahead_.size == samples.size() &&
                    ahead_.firstStart == firstStart && ahead_.limit == limit;
  if (!held) {
    BatchKernelArgs args;
    ahead_.content = prepare(args, ahead_.measured, samples, firstStart, limit);
    ahead_.sumsDone = transform(args, ahead_.content, aheadMags, nullptr, ahead_.sums.data());
  }
  std::swap(mags, aheadMags);
  measured = ahead_.measured;
  const Ahead current = ahead_;
  normalised = false;
  energies.fill(0.0);
  const bool sumsPending = current.content == Content::Sound && !current.sumsDone;
  Ahead next{.held = true, .data = samples.data(), .size = samples.size(),
             .firstStart = std::int64_t{firstStart} + std::int64_t{kBatchLanes} * hop, .limit = limit};
  BatchKernelArgs args;
  next.content = prepare(args, next.measured, samples, next.firstStart, limit);
  double sums[kBatchLanes] = {};
  const bool transformed = transform(args, next.content, aheadMags, sumsPending ? mags.data() : nullptr, sums);
  if (sumsPending) {
    if (!transformed) kKernels.active()->squaredNorms({.mags = mags.data(), .sums = sums, .halfSize = halfSize});
    takeEnergies(sums);
  } else {
    next.sumsDone = transformed;
    std::copy(std::begin(sums), std::end(sums), next.sums.begin());
    if (current.content == Content::Sound) takeEnergies(current.sums.data());
  }
  ahead_ = next;
}

const double* BatchSpectra::normSpectrum(std::int32_t lane) {
  if (!normalised) {
    // All lanes at once: one vector division per bin. A lane without energy
    // divides by 1.0; its row is never read.
    double norms[kBatchLanes];
    for (std::int32_t l = 0; l < kBatchLanes; ++l) norms[l] = energies[l] > 0.0 ? energies[l] : 1.0;
    kKernels.active()->normalise({.mags = mags.data(), .norms = norms, .rows = spectra.data(), .halfSize = halfSize,
                                  .lo = normLo, .hi = normHi});
    for (std::int32_t l = 0; l < kBatchLanes; ++l) spectra[static_cast<std::size_t>(l) * halfSize] = energies[l];
    normalised = true;
  }
  return spectra.data() + static_cast<std::size_t>(lane) * halfSize;
}

}  // namespace korvanel
