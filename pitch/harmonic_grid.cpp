#include "pitch/harmonic_grid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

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
};

// The score pass's view of a HarmonicGrid (see its lane tables).
struct ScoreTables {
  const double* prominence;
  const std::int32_t* laneBins;
  const std::int32_t* groupRows;
  const std::uint8_t* judgedLanes;
  const std::int32_t* rowWindows;
  const std::uint8_t* judgingLanes;
  const std::int32_t* laneCounts;
  std::int32_t groupCount;
  double scoreThreshold;
  double* scores;
  std::uint8_t* overThreshold;  // by group: lanes whose score exceeds scoreThreshold
};

// Harmonic j (1-based) of a judging candidate counts when it and a
// neighbour are prominent; harmonic h+1 of the candidate is at k[h * stride].
inline bool takesHarmonic(const double* prom, const std::int32_t* k, std::int32_t stride, std::int32_t j) {
  const double here = prom[k[(j - 1) * stride]];
  const bool lowerSupports = j >= 2 && prom[k[(j - 2) * stride]] > 0.0;
  return here > 0.0 && (lowerSupports || prom[k[j * stride]] > 0.0);
}

// A candidate whose first or second harmonic is below 0.0, or that has fewer
// than three harmonics, judges none and keeps its score at 0.
inline bool judgesHarmonics(const double* prom, const std::int32_t* k, std::int32_t stride, std::int32_t count) {
  return count >= 3 && !(prom[k[0]] < 0.0 || prom[k[stride]] < 0.0);
}

}  // namespace
}  // namespace korvanel

#define KORVANEL_KERNEL_BODY "pitch/grid_kernels.inc"
#include "spectral/kernel_variants.inc"

namespace korvanel {
namespace {

void buildTables(const FrameTables& tables) {
  pickKernel(&isa_baseline::buildTables, &isa_avx2::buildTables, &isa_avx512::buildTables)(tables);
}

}  // namespace

void thirdsOf(const double* x, double* out, std::int32_t count) {
  pickKernel(&isa_baseline::thirdsOf, &isa_avx2::thirdsOf, &isa_avx512::thirdsOf)(x, out, count);
}

namespace {

void sumScores(const ScoreTables& tables) {
  pickKernel(&isa_baseline::sumScores, &isa_avx2::sumScores, &isa_avx512::sumScores)(tables);
}

// Where the probe's result lies for bin k (0, 1, 2: at k-1, k, k+1), from the
// code of its centre window (starting at k-1), or the guard's k outside the
// probed range. Read only for the candidates that are accepted.
struct PeakOffsets {
  const double* windowCodes;  // by window start - windowLo
  std::int32_t windowLo, probeLo, probeHi;

  std::int32_t operator[](std::int32_t k) const {
    return k >= probeLo && k <= probeHi ? static_cast<std::int32_t>(windowCodes[k - 1 - windowLo]) : kNoPeakCode;
  }
};

// The accepted candidate's fundamental: the mean of its taken harmonics'
// estimates, from the same take decisions and in the same order as its score.
double fundamentalOf(const std::int32_t* k, const double* estimates, std::int32_t count, const double* prom,
                     const PeakOffsets& offset) {
  double sum = 0.0;
  std::int32_t taken = 0;
  if (judgesHarmonics(prom, k, 1, count)) {
    for (std::int32_t j = 1; j < count; ++j) {
      if (!takesHarmonic(prom, k, 1, j)) continue;
      sum = sum + estimates[3 * (j - 1) + offset[k[j - 1]]];
      taken = taken + 1;
    }
  }
  return taken > 0 ? sum / static_cast<double>(taken) : sum;
}

// Only candidates over the threshold can be accepted; they are met in
// candidate order, as the plain scoring meets them. Returns the one accepted
// last, or -1; estimate gets its voiced flag, score and harmonic count.
std::int32_t acceptCandidates(const HarmonicGrid& grid, const PeakOffsets& offset, PitchEstimate& estimate) {
  std::int32_t winner = -1;
  for (std::size_t g = 0; g < grid.overThreshold.size(); ++g) {
    for (unsigned lanes = grid.overThreshold[g]; lanes != 0; lanes &= lanes - 1) {
      const auto i = static_cast<std::int32_t>(g * kScoreLanes + std::countr_zero(lanes));
      if (grid.laneCounts[i] <= 0) continue;  // no frequency found (or no candidate): never accepted
      const double score = grid.scores[i];
      const std::int32_t first = grid.firstHarmonic[i];
      const double firstFreq =
          grid.estimates[3 * static_cast<std::ptrdiff_t>(first) + offset[grid.harmonicBins[first]]];
      if (firstFreq > grid.f0Min && firstFreq < grid.f0Max && score >= estimate.score) {
        estimate.voiced = 1;
        estimate.score = score;
        estimate.harmonicCount = grid.harmonicCounts[i];
        winner = i;
      }
    }
  }
  return winner;
}

// The first of kRowWindow prominence entries that hold all of a row's
// judging lanes (as the first few harmonics of neighbouring candidates lie),
// or -1 where they spread wider.
std::int32_t rowWindow(const std::int32_t* bins, std::uint8_t lanes) {
  std::int32_t lo = -1, hi = -1;
  for (std::int32_t l = 0; l < kScoreLanes; ++l) {
    if (!((lanes >> l) & 1U)) continue;
    lo = lo < 0 ? bins[l] : std::min(lo, bins[l]);
    hi = std::max(hi, bins[l]);
  }
  return lo >= 0 && hi - lo < kRowWindow ? lo : -1;
}

// Lays out group g: its lanes' counts, and a row per harmonic up to the
// largest count (at least two: the early-stop test reads harmonics 1 and 2).
void layOutGroup(HarmonicGrid& grid, std::int32_t g, std::int32_t zeroEntry) {
  std::int32_t rows = 2;
  std::uint8_t judging = 0;
  for (std::int32_t l = 0; l < kScoreLanes; ++l) {
    const std::int32_t i = g * kScoreLanes + l;
    const std::int32_t count = i < grid.candidateCount ? grid.harmonicCounts[i] : 0;
    grid.laneCounts.push_back(std::max(count, 0));
    rows = std::max(rows, count);
    if (count >= 3) judging = static_cast<std::uint8_t>(judging | (1U << l));
  }
  grid.judgingLanes.push_back(judging);
  for (std::int32_t h = 0; h < rows; ++h) {
    std::uint8_t judged = 0;
    for (std::int32_t l = 0; l < kScoreLanes; ++l) {
      const std::int32_t i = g * kScoreLanes + l;
      const bool has = grid.laneCounts[i] > h;
      grid.laneBins.push_back(has ? grid.harmonicBins[grid.firstHarmonic[i] + h] - grid.binLo : zeroEntry);
      if (has) judged = static_cast<std::uint8_t>(judged | (1U << l));
    }
    grid.judgedLanes.push_back(judged);
    grid.rowWindows.push_back(rowWindow(grid.laneBins.data() + grid.laneBins.size() - kScoreLanes,
                                        static_cast<std::uint8_t>(judged & judging)));
  }
  grid.groupRows.push_back(grid.groupRows.back() + rows);
}

// Lays the candidates out for the score pass, kScoreLanes to a group; one
// spare row of zero entries closes the table for the read-ahead.
void layOutScoreLanes(HarmonicGrid& grid) {
  const auto zeroEntry = static_cast<std::int32_t>(grid.prominence.size()) - 1;
  const std::int32_t groups = (grid.candidateCount + kScoreLanes - 1) / kScoreLanes;
  grid.groupRows.assign(1, 0);
  for (std::int32_t g = 0; g < groups; ++g) layOutGroup(grid, g, zeroEntry);
  grid.laneBins.insert(grid.laneBins.end(), kScoreLanes, zeroEntry);
  grid.judgedLanes.push_back(0);
  grid.rowWindows.push_back(-1);
  grid.scores.assign(static_cast<std::size_t>(groups) * kScoreLanes, 0.0);
  grid.overThreshold.assign(groups, 0);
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
  prominence.assign(std::max(bins, 0) + kRowWindow, 0.0);
  windowLevels.assign(std::max(bins, 0) + 6, 0.0);
  windowCodes.assign(std::max(bins, 0) + 6, 0.0);
  layOutScoreLanes(*this);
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
                     prominence.data()};
  if (probeLo > probeHi) tables.windowHi = tables.windowLo - 1;
  buildTables(tables);
  const double* prom = prominence.data() - binLo;
  const PeakOffsets offset{windowCodes.data(), tables.windowLo, probeLo, probeHi};
  sumScores({prominence.data(), laneBins.data(), groupRows.data(), judgedLanes.data(), rowWindows.data(),
             judgingLanes.data(),
             laneCounts.data(), static_cast<std::int32_t>(judgingLanes.size()), scoreThreshold, scores.data(),
             overThreshold.data()});
  const std::int32_t winner = acceptCandidates(*this, offset, estimate);
  if (winner >= 0) {
    const std::ptrdiff_t first = firstHarmonic[winner];
    estimate.f0 = fundamentalOf(harmonicBins.data() + first, estimates.data() + 3 * first, harmonicCounts[winner],
                                prom, offset);
  }
  return estimate;
}

}  // namespace korvanel
