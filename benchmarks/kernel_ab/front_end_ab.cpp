// Times builds of the batched front end's kernel side by side in one
// process: each argument is a shared object holding one build's kernel
// table (korvanel::<isa>::kBatchKernels, compiled from some source tree by
// compare.sh), and every round measures the same minute of speech with each
// of them in turn, so that they share the machine's state; the best round
// of each is reported, with whether every energy and magnitude it gives is
// bit for bit the first one's. The arguments are laid out by this
// checkout's BatchSpectra, so the trees must share its BatchKernelArgs.
// With --rows every batch's normalised rows are formed too (normalise, over
// the bins the scoring reads), as a detection does for a batch with a
// scored frame, and count in the comparison.
//
//   front_end_ab [--rows] SYMBOL ROUNDS FRAMES a.so b.so ...
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks/kernel_ab/ab_harness.h"
#include "pitch/harmonic_grid.h"
#include "pipeline/sad_context.h"
#include "spectral/batch_kernel_args.h"
#include "spectral/batch_spectra.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvanel::BatchKernelArgs;
using korvanel::BatchKernels;
using korvanel::kBatchLanes;

// The rows of a batch as a detection forms them (BatchSpectra::normSpectrum).
void formRows(const BatchKernels& kernels, korvanel::BatchSpectra& layout, const double* sums) {
  double norms[kBatchLanes];
  for (std::int32_t l = 0; l < kBatchLanes; ++l) norms[l] = sums[l] > 0.0 ? std::sqrt(sums[l]) : 1.0;
  kernels.normalise({.mags = layout.mags.data(), .norms = norms, .rows = layout.spectra.data(),
                     .halfSize = layout.halfSize, .lo = layout.normLo, .hi = layout.normHi});
}

// Every batch of frames [0, frames) through one build; what it gave, in order.
std::vector<double> measureAll(const BatchKernels& kernels, korvanel::BatchSpectra& layout,
                               const std::vector<std::int16_t>& samples, std::int32_t frames, bool rows, bool keep) {
  std::vector<double> results;
  const auto limit = static_cast<std::int64_t>(samples.size());
  for (std::int32_t first = 0; first + kBatchLanes <= frames; first += kBatchLanes) {
    const std::int64_t start = std::int64_t{first} * layout.hop;
    BatchKernelArgs a;
    for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) a.frames[lane] = samples.data() + start + lane * layout.hop;
    double sums[kBatchLanes];
    a.window = layout.window.data();
    a.twiddleRe = layout.twiddleRe.data();
    a.twiddleIm = layout.twiddleIm.data();
    a.binAt = layout.binAt.data();
    a.work = layout.work.data();
    a.mags = layout.mags.data();
    a.sums = sums;
    a.halfSize = layout.halfSize;
    a.fftSize = layout.fftSize;
    a.samples = samples.data() + start;
    a.available = limit - 1 - start;
    a.columns = layout.columns.data();
    a.columnConstants = layout.columnConstants.data();
    kernels.measure(a);
    if (rows) formRows(kernels, layout, sums);
    if (keep) {
      results.insert(results.end(), sums, sums + kBatchLanes);
      results.insert(results.end(), layout.mags.begin(), layout.mags.end());
      for (std::int32_t l = 0; rows && l < kBatchLanes; ++l) {
        const double* row = layout.spectra.data() + static_cast<std::ptrdiff_t>(l) * layout.halfSize;
        results.insert(results.end(), row + layout.normLo, row + layout.normHi);
      }
    }
  }
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  const bool withRows = argc > 1 && std::strcmp(argv[1], "--rows") == 0;
  if (withRows) {
    --argc;
    ++argv;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s [--rows] SYMBOL ROUNDS FRAMES build.so...\n", argv[0]);
    return 2;
  }
  const char* symbol = argv[1];
  const int rounds = std::atoi(argv[2]);
  const std::int32_t frames = std::atoi(argv[3]);
  std::vector<const BatchKernels*> builds;
  for (void* table : korvanel::ab::loadBuilds(argc - 4, argv + 4, symbol)) {
    builds.push_back(static_cast<const BatchKernels*>(table));
  }
  if (builds.empty()) return 1;
  const std::vector<std::int16_t> samples = korvanel::ab::minuteOfSpeech(KORVANEL_EXAMPLES_DIR "/speech.wav");
  korvanel::SadContext context{korvanel::SadConfig{}};
  korvanel::BatchSpectra layout(*context.fft, context.hop);
  if (layout.columns.empty()) throw std::logic_error("the shipped hop takes the shared-column form");
  const auto [lo, hi] = korvanel::HarmonicGrid(*context.pitch).binsRead();
  layout.restrictNormalisedBins(lo, hi);
  const std::int32_t usable = std::min<std::int32_t>(frames, (static_cast<std::int32_t>(samples.size()) - 2 * layout.fftSize) / layout.hop);
  std::vector<std::vector<double>> results;
  for (const BatchKernels* build : builds) results.push_back(measureAll(*build, layout, samples, usable, withRows, true));
  std::vector<double> best(builds.size(), 1e30);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const auto start = Clock::now();
      measureAll(*builds[b], layout, samples, usable, withRows, false);
      best[b] = std::min(best[b], std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  for (std::size_t b = 0; b < builds.size(); ++b) {
    const bool same = results[b].size() == results[0].size() &&
                      std::memcmp(results[b].data(), results[0].data(), results[0].size() * sizeof(double)) == 0;
    std::printf("%-40s %7.3f us/frame  %5.3f of the first  %s\n", argv[4 + b], best[b] * 1e6 / usable, best[b] / best[0],
                same ? "same bits" : "DIFFERENT RESULTS");
  }
  return 0;
}
