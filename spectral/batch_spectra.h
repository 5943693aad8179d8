// BatchSpectra: the fast front end. Measures kBatchLanes consecutive frames
// at once, each frame in its own lane of a short vector, every lane doing
// exactly the operations of FftEngine::transform, the magnitudes and
// FftEngine::spectrumNorm, so every energy and every spectrum value is the
// same to the last bit as the plain front end gives.
//
// What it saves against the plain front end: twiddle factors are built by
// the very rotations `transform` performs once, not per frame
// (spectral/spectral_tables.h), the bit reversal is a precomputed index
// table applied only to the bins that are used, the last butterfly stage is
// computed only for the outputs that land in bins 0..n-1, the first stage
// skips the products with the all-zero imaginary input (they only ever give
// zeros, whose sign no later result can see), the sequential norm sums of
// the lanes run side by side, a batch of digital silence is not transformed
// at all, the normalised spectrum is formed only for frames that are scored
// and only over the bins scoring reads, and nothing is allocated per frame.
//
//   BatchSpectra frames(engine, hop);             // once per call
//   frames.measure(samples, firstStart, limit);   // frames firstStart + lane*hop
//   double e = frames.energy(lane);
//   const double* s = frames.normSpectrum(lane);  // entries [lo, hi) valid
//
// A caller that goes through the batches in order, with the samples of the
// next already at hand (a whole signal), calls measureAhead instead: each
// call also transforms the following batch, and the chain of dependent
// additions of a batch's squared norms, which nothing else of its own
// transform can overlap, runs between the next batch's column stages.
//
// Frames one hop apart whose hop is a sixteenth of the transform (the
// shipped 128 of 2048) share their samples: the first four stages run per
// column of sixteen points k, k + hop, ..., k + 15 hop, whose eight lanes are
// eight consecutive samples of one column of shared samples, so loading needs
// no transpose; the rest runs block by block in the first-level cache.
//
// The kernel exists in one build per instruction set (simd/kernel_isa.h);
// every build gives the same bits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "spectral/batch_kernel_args.h"
#include "spectral/column_layout.h"
#include "spectral/fft_engine.h"

namespace korvanel {

struct BatchSpectra {
  std::int32_t halfSize = 0;
  std::int32_t fftSize = 0;
  std::int32_t hop = 0;
  Float64Array window;
  // Twiddle factor k of the stage with half-span c at index c + k, built by
  // the stage's repeated rotation from 1.0.
  Float64Array twiddleRe;
  Float64Array twiddleIm;
  Int32Array bitReversed;         // position of bin k after the stages, k < n
  Int32Array binAt;               // bin at even position 2i after the stages, at i
  std::vector<std::int16_t> silentFrame;  // read by lanes whose frame does not fit
  // The working arrays, views into one allocation (arena) laid out once.
  std::vector<double> arena;
  std::span<double> columnConstants;  // fftSize / 16 rows of kColumnConstants
  // Shared-column form (hop = fftSize / 16): fftSize / 16 columns of
  // kColumnRows samples; columns and columnConstants are empty when the hop
  // does not allow it.
  std::span<double> columns;
  std::span<double> work;         // (fftSize + kColumnPoints) * 2 * kBatchLanes, lane-interleaved
  std::span<double> mags;         // halfSize * kBatchLanes, lane-interleaved
  std::span<double> aheadMags;    // the same, of the batch transformed ahead
  std::span<double> spectra;      // kBatchLanes * halfSize, one row per lane
  std::array<double, kBatchLanes> energies{};
  std::array<bool, kBatchLanes> measured{};
  std::int32_t normLo = 1;        // normalised spectrum is formed on [normLo, normHi)
  std::int32_t normHi = 0;
  bool normalised = false;        // rows of the current batch are formed

  // Throws std::invalid_argument for a half size below kBatchLanes.
  BatchSpectra(const FftEngine& engine, std::int32_t hop);
  // The views point into arena, which a copy would not share.
  BatchSpectra(const BatchSpectra&) = delete;
  BatchSpectra& operator=(const BatchSpectra&) = delete;

  // Restricts the normalised spectra to bins [lo, hi) (clamped to 1..n).
  void restrictNormalisedBins(std::int32_t lo, std::int32_t hi);

  // Measures the frames starting at firstStart + lane * hop, for every lane;
  // a frame that does not fit (see frameFits) measures 0.0. A batch whose
  // frames that fit are all zeros (digital silence) skips the transform:
  // its energies and magnitudes are the +0.0 the transform gives.
  void measure(std::span<const std::int16_t> samples, std::int32_t firstStart, std::int32_t limit);

  // The same, and the batch after it (kBatchLanes hops on) transformed
  // meanwhile; a measureAhead of that batch next (same samples and limit)
  // then sums its squared norms during the transform of the one after. Any
  // other call transforms the batch at firstStart afresh. Every energy and
  // magnitude is measure()'s.
  void measureAhead(std::span<const std::int16_t> samples, std::int32_t firstStart, std::int32_t limit);

  double energy(std::int32_t lane) const { return energies[lane]; }

  // Row of the lane's normalised spectrum: entry 0 the norm, entries of
  // [normLo, normHi) magnitude / norm. Only for a lane with energy > 0.
  const double* normSpectrum(std::int32_t lane);

 private:
  // What a batch needs: no lane fits, its fitting frames are all zeros, or a transform.
  enum class Content { Empty, Silent, Sound };
  // The batch transformed ahead (aheadMags), its squared norms not yet summed
  // unless sumsDone.
  struct Ahead {
    bool held = false;
    const std::int16_t* data = nullptr;
    std::size_t size = 0;
    std::int64_t firstStart = 0;
    std::int32_t limit = 0;
    Content content = Content::Empty;
    std::array<bool, kBatchLanes> measured{};
    bool sumsDone = false;
    std::array<double, kBatchLanes> sums{};
  };

  Content prepare(BatchKernelArgs& args, std::array<bool, kBatchLanes>& fitting,
                  std::span<const std::int16_t> samples, std::int64_t firstStart, std::int32_t limit);
  // Transforms the batch into `into`, with pendingMags' norms (or, without,
  // its own) into sums; false when no transform ran (its mags are zeros or
  // left as they were when no lane fits).
  bool transform(BatchKernelArgs& args, Content content, std::span<double> into, const double* pendingMags,
                 double* sums);
  void takeEnergies(const double* sums);

  Ahead ahead_;
};

}  // namespace korvanel
