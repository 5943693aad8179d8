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
  for (std::int32_t i = 0; i < candidateCount; ++i) {
    const std::int32_t count = harmonicCounts[i];
    if (count <= 0) continue;  // no frequency found: never accepted
    const std::int32_t* bins = harmonicBins.data() + firstHarmonic[i];
    const double* est = estimates.data() + 3 * static_cast<std::ptrdiff_t>(firstHarmonic[i]);
    double score = 0.0;
    double f0 = 0.0;
    std::int32_t accepted = 0;
    if (count >= 3 && !(prom[bins[0]] < 0.0 || prom[bins[1]] < 0.0)) {
      // Harmonic j (1-based) is judged with its neighbours j-1 and j+1.
      double lower = 0.0;
      double here = prom[bins[0]];
      for (std::int32_t j = 1; j < count; ++j) {
        const double upper = prom[bins[j]];
        const bool take = here > 0.0 && (lower > 0.0 || upper > 0.0);
        score = score + (take ? here : 0.0);
        f0 = f0 + (take ? est[3 * (j - 1) + offset[bins[j - 1]]] : 0.0);
        accepted += take ? 1 : 0;
        lower = here;
        here = upper;
      }
    }
    const double firstFreq = est[offset[bins[0]]];
    if (score > scoreThreshold && firstFreq > f0Min && firstFreq < f0Max && score >= estimate.score) {
      estimate.voiced = 1;
      estimate.score = score;
      estimate.f0 = accepted > 0 ? f0 / static_cast<double>(accepted) : f0;
      estimate.harmonicCount = count;
    }
  }
  return estimate;
}

}  // namespace korvanel
