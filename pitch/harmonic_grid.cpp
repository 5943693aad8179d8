#include "pitch/harmonic_grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "spectral/kernel_choice.h"

namespace korvanel {
namespace {

inline constexpr double kBandEdgeHz = 4000.0;
inline constexpr std::int32_t kProbeReach = 5;  // the probe reads bins k-5..k+5
inline constexpr std::int32_t kNoPeakCode = 1;  // no centre peak: the probe returns k

struct FrameTables {
  const double* spectrum;
  std::int32_t windowLo, windowHi;  // window starts [windowLo, windowHi]
  std::int32_t probeLo, probeHi;    // probed bins without the range guard
  std::int32_t binLo, binHi;        // every probed bin
  double* windowLevels;             // by window start - windowLo
  double* windowCodes;
  double* prominence;               // by bin - binLo
  std::int32_t* peakOffset;
};

}  // namespace
}  // namespace korvanel

#define KORVANEL_KERNEL_BODY "pitch/window_kernel.inc"
#include "spectral/kernel_variants.inc"

namespace korvanel {
namespace {

void buildTables(const FrameTables& tables) {
  pickKernel(&isa_baseline::buildTables, &isa_avx2::buildTables, &isa_avx512::buildTables)(tables);
}

// Harmonic j (1-based) of a judging candidate counts when it and a
// neighbour are prominent; k holds the candidate's harmonic bins.
inline bool takesHarmonic(const double* prom, const std::int32_t* k, std::int32_t j) {
  const double here = prom[k[j - 1]];
  const bool lowerSupports = j >= 2 && prom[k[j - 2]] > 0.0;
  return here > 0.0 && (lowerSupports || prom[k[j]] > 0.0);
}

// A candidate whose first or second harmonic is below 0.0, or that has fewer
// than three harmonics, judges none and keeps its sums at 0.
inline bool judgesHarmonics(const double* prom, const std::int32_t* k, std::int32_t count) {
  return count >= 3 && !(prom[k[0]] < 0.0 || prom[k[1]] < 0.0);
}

// The scores (sums of taken prominences) of a few consecutive candidates,
// formed side by side so that their addition chains overlap; each
// candidate's own additions keep the plain order.
inline constexpr std::int32_t kCandidateGroup = 4;

struct CandidateGroup {
  const std::int32_t* bins[kCandidateGroup] = {};
  std::int32_t judgedEnd[kCandidateGroup] = {1, 1, 1, 1};  // harmonics 1 .. judgedEnd-1 are judged
  double score[kCandidateGroup] = {};

  void start(std::int32_t c, std::int32_t count, const double* prom) {
    judgedEnd[c] = judgesHarmonics(prom, bins[c], count) ? count : 1;
  }

  void sum(const double* prom) {
    std::int32_t end = 1;
    for (std::int32_t c = 0; c < kCandidateGroup; ++c) end = std::max(end, judgedEnd[c]);
    for (std::int32_t j = 1; j < end; ++j) {
      for (std::int32_t c = 0; c < kCandidateGroup; ++c) {
        if (j >= judgedEnd[c]) continue;
        // Adding +0.0 leaves this non-negative sum exactly as it is.
        score[c] = score[c] + (takesHarmonic(prom, bins[c], j) ? prom[bins[c][j - 1]] : 0.0);
      }
    }
  }
};

// The accepted candidate's fundamental: the mean of its taken harmonics'
// estimates, from the same take decisions and in the same order as its score.
double fundamentalOf(const std::int32_t* k, const double* estimates, std::int32_t count, const double* prom,
                     const std::int32_t* offset) {
  double sum = 0.0;
  std::int32_t taken = 0;
  if (judgesHarmonics(prom, k, count)) {
    for (std::int32_t j = 1; j < count; ++j) {
      if (!takesHarmonic(prom, k, j)) continue;
      sum = sum + estimates[3 * (j - 1) + offset[k[j - 1]]];
      taken = taken + 1;
    }
  }
  return taken > 0 ? sum / static_cast<double>(taken) : sum;
}

}  // namespace

HarmonicGrid::HarmonicGrid(const PitchAnalyzer& analyzer)
    : candidateCount(analyzer.candidateCount),
      halfSize(analyzer.halfSize),
      scoreThreshold(analyzer.scoreThreshold),
      f0Min(static_cast<double>(analyzer.f0Min)),
      f0Max(static_cast<double>(analyzer.f0Max)) {
  const double bandEdge = kBandEdgeHz / analyzer.binWidth;
  for (std::int32_t i = 0; i < candidateCount; ++i) {
    const double candidate = analyzer.candidates[i];
    const std::int32_t count = static_cast<std::int32_t>(bandEdge / candidate) - 1;
    harmonicCounts.push_back(count);
    firstHarmonic.push_back(static_cast<std::int32_t>(harmonicBins.size()));
    for (std::int32_t m = 1; m <= count; ++m) {
      const auto k = static_cast<std::int32_t>(std::round(static_cast<double>(m) * candidate));
      harmonicBins.push_back(k);
      for (std::int32_t p = k - 1; p <= k + 1; ++p) {
        estimates.push_back(static_cast<double>(p) * analyzer.binWidth / static_cast<double>(m));
      }
    }
  }
  if (!harmonicBins.empty()) {
    const auto [lo, hi] = std::minmax_element(harmonicBins.begin(), harmonicBins.end());
    binLo = *lo;
    binHi = *hi;
  }
  const std::int32_t bins = binHi - binLo + 1;
  prominence.assign(std::max(bins, 0), 0.0);
  peakOffset.assign(std::max(bins, 0), kNoPeakCode);
  windowLevels.assign(std::max(bins, 0) + 6, 0.0);
  windowCodes.assign(std::max(bins, 0) + 6, 0.0);
}

std::pair<std::int32_t, std::int32_t> HarmonicGrid::probedRange() const {
  return {std::max(binLo, kProbeReach), std::min(binHi, halfSize - 1 - kProbeReach)};
}

std::pair<std::int32_t, std::int32_t> HarmonicGrid::binsRead() const {
  const auto [lo, hi] = probedRange();
  if (lo > hi) return {0, 1};
  return {lo - kProbeReach, hi + kProbeReach + 1};
}

PitchEstimate HarmonicGrid::scoreFrame(const double* spectrum) {
  PitchEstimate estimate;
  if (harmonicBins.empty()) return estimate;
  const auto [probeLo, probeHi] = probedRange();
  FrameTables tables{spectrum,        probeLo - 4,         probeHi + 2,       probeLo,          probeHi,
                     binLo,           binHi,               windowLevels.data(), windowCodes.data(),
                     prominence.data(), peakOffset.data()};
  if (probeLo > probeHi) tables.windowHi = tables.windowLo - 1;
  buildTables(tables);
  const double* prom = prominence.data() - binLo;
  const std::int32_t* offset = peakOffset.data() - binLo;
  std::int32_t winner = -1;
  for (std::int32_t first = 0; first < candidateCount; first += kCandidateGroup) {
    CandidateGroup group;
    for (std::int32_t c = 0; c < kCandidateGroup && first + c < candidateCount; ++c) {
      group.bins[c] = harmonicBins.data() + firstHarmonic[first + c];
      group.start(c, harmonicCounts[first + c], prom);
    }
    group.sum(prom);
    for (std::int32_t c = 0; c < kCandidateGroup && first + c < candidateCount; ++c) {
      const std::int32_t i = first + c;
      if (harmonicCounts[i] <= 0) continue;  // no frequency found: never accepted
      const double score = group.score[c];
      const double firstFreq = estimates[3 * static_cast<std::ptrdiff_t>(firstHarmonic[i]) + offset[group.bins[c][0]]];
      if (score > scoreThreshold && firstFreq > f0Min && firstFreq < f0Max && score >= estimate.score) {
        estimate.voiced = 1;
        estimate.score = score;
        estimate.harmonicCount = harmonicCounts[i];
        winner = i;
      }
    }
  }
  if (winner >= 0) {
    const std::ptrdiff_t first = firstHarmonic[winner];
    estimate.f0 = fundamentalOf(harmonicBins.data() + first, estimates.data() + 3 * first, harmonicCounts[winner],
                                prom, offset);
  }
  return estimate;
}

}  // namespace korvanel
