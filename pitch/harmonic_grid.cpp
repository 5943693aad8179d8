#include "pitch/harmonic_grid.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "config/analysis_constants.h"
#include "pitch/harmonic_rules.h"
#include "pitch/window_rule.h"
#include "simd/dispatch.h"

namespace korvanel {
namespace {

const auto kKernels = KORVANEL_KERNEL_TABLE(kGridKernels);

// The probe of bin k reads its centre window (from k - 1) and the two
// windows beside it: window starts from k - 1 - kWindowBins to k - 1 +
// kWindowBins.
constexpr std::int32_t kCentreStart = -1;
constexpr std::int32_t kLowestStart = kCentreStart - kWindowBins;
constexpr std::int32_t kHighestStart = kCentreStart + kWindowBins;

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

}  // namespace

void thirdsOf(const double* x, double* out, std::int32_t count) { kKernels.active()->thirdsOf(x, out, count); }

// Lays out group g: its lanes' counts, and a row per harmonic up to the
// largest count (at least two: the early-stop test reads harmonics 1 and 2).
void HarmonicGrid::layOutGroup(std::int32_t g, std::int32_t zeroEntry) {
  std::int32_t rows = 2;
  std::uint8_t judging = 0;
  for (std::int32_t l = 0; l < kScoreLanes; ++l) {
    const std::int32_t i = g * kScoreLanes + l;
    const std::int32_t count = i < candidateCount_ ? harmonics_.counts[i] : 0;
    lanes_.laneCounts.push_back(std::max(count, 0));
    rows = std::max(rows, count);
    if (count >= 3) judging = static_cast<std::uint8_t>(judging | (1U << l));
  }
  lanes_.judgingLanes.push_back(judging);
  for (std::int32_t h = 0; h < rows; ++h) {
    std::uint8_t judged = 0;
    for (std::int32_t l = 0; l < kScoreLanes; ++l) {
      const std::int32_t i = g * kScoreLanes + l;
      const bool has = lanes_.laneCounts[i] > h;
      lanes_.laneBins.push_back(has ? harmonics_.bins[harmonics_.first[i] + h] - harmonics_.binLo : zeroEntry);
      if (has) judged = static_cast<std::uint8_t>(judged | (1U << l));
    }
    lanes_.judgedLanes.push_back(judged);
    lanes_.rowWindows.push_back(rowWindow(lanes_.laneBins.data() + lanes_.laneBins.size() - kScoreLanes,
                                          static_cast<std::uint8_t>(judged & judging)));
  }
  lanes_.groupRows.push_back(lanes_.groupRows.back() + rows);
}

// Lays the candidates out for the score pass, kScoreLanes to a group; one
// spare row of zero entries closes the table for the read-ahead.
void HarmonicGrid::layOutScoreLanes() {
  const auto zeroEntry = static_cast<std::int32_t>(scratch_.prominence.size()) - 1;
  const std::int32_t groups = (candidateCount_ + kScoreLanes - 1) / kScoreLanes;
  lanes_.groupRows.assign(1, 0);
  for (std::int32_t g = 0; g < groups; ++g) layOutGroup(g, zeroEntry);
  lanes_.laneBins.insert(lanes_.laneBins.end(), kScoreLanes, zeroEntry);
  lanes_.judgedLanes.push_back(0);
  lanes_.rowWindows.push_back(-1);
  scratch_.scores.assign(static_cast<std::size_t>(groups) * kScoreLanes, 0.0);
  scratch_.overThreshold.assign(groups, 0);
}

HarmonicGrid::HarmonicGrid(const PitchAnalyzer& analyzer)
    : candidateCount_(analyzer.candidateCount),
      halfSize_(analyzer.halfSize),
      f0Min_(static_cast<double>(analyzer.f0Min)),
      f0Max_(static_cast<double>(analyzer.f0Max)) {
  activeKernelIsa();  // a kernel forced from the environment that cannot run is an error here
  Harmonics& h = harmonics_;
  for (std::int32_t i = 0; i < candidateCount_; ++i) {
    const double candidate = analyzer.candidates[i];
    const std::int32_t count = analyzer.harmonicCountOf(i);
    h.counts.push_back(count);
    h.first.push_back(static_cast<std::int32_t>(h.bins.size()));
    for (std::int32_t m = 1; m <= count; ++m) {
      const auto k = static_cast<std::int32_t>(std::round(static_cast<double>(m) * candidate));
      h.bins.push_back(k);
      for (std::int32_t p = k - 1; p <= k + 1; ++p) {
        h.estimates.push_back(static_cast<double>(p) * analyzer.binWidth / static_cast<double>(m));
      }
    }
  }
  if (!h.bins.empty()) {
    const auto [lo, hi] = std::minmax_element(h.bins.begin(), h.bins.end());
    h.binLo = *lo;
    h.binHi = *hi;
  }
  const std::int32_t bins = std::max(h.binHi - h.binLo + 1, 0);
  scratch_.prominence.assign(bins + kRowWindow, 0.0);
  scratch_.windowLevels.assign(bins + kHighestStart - kLowestStart, 0.0);
  scratch_.peakValues.assign(scratch_.windowLevels.size() + kWindowBins - 1, 0.0);
  layOutScoreLanes();

  const auto [probeLo, probeHi] = probedRange();
  frameTables_ = {.windowLo = probeLo + kLowestStart,
                  .windowHi = probeLo > probeHi ? probeLo + kLowestStart - 1 : probeHi + kHighestStart,
                  .probeLo = probeLo,
                  .probeHi = probeHi,
                  .binLo = h.binLo,
                  .windowLevels = scratch_.windowLevels.data(),
                  .peakValues = scratch_.peakValues.data(),
                  .prominence = scratch_.prominence.data()};
  scoreTables_ = {.prominence = scratch_.prominence.data(),
                  .laneBins = lanes_.laneBins.data(),
                  .groupRows = lanes_.groupRows.data(),
                  .judgedLanes = lanes_.judgedLanes.data(),
                  .rowWindows = lanes_.rowWindows.data(),
                  .judgingLanes = lanes_.judgingLanes.data(),
                  .laneCounts = lanes_.laneCounts.data(),
                  .groupCount = static_cast<std::int32_t>(lanes_.judgingLanes.size()),
                  .scoreThreshold = analyzer.scoreThreshold,
                  .scores = scratch_.scores.data(),
                  .overThreshold = scratch_.overThreshold.data()};
}

std::pair<std::int32_t, std::int32_t> HarmonicGrid::probedRange() const {
  return {std::max(harmonics_.binLo, kProbeReach), std::min(harmonics_.binHi, halfSize_ - 1 - kProbeReach)};
}

std::pair<std::int32_t, std::int32_t> HarmonicGrid::binsRead() const {
  const auto [lo, hi] = probedRange();
  if (lo > hi) return {0, 1};
  return {lo - kProbeReach, hi + kProbeReach + 1};
}

// Where the probe's result lies for bin k (0, 1, 2: at k-1, k, k+1), from the
// code of its centre window (the peak values of its outer bins, k-1 and k+1),
// or the guard's k outside the probed range. Read only for the candidates
// that are accepted.
std::int32_t HarmonicGrid::peakOffset(const double* peakValues, std::int32_t k) const {
  const FrameTables& t = frameTables_;
  if (k < t.probeLo || k > t.probeHi) return kNoPeakCode;
  const double* centre = peakValues + (k + kCentreStart - t.windowLo);
  return static_cast<std::int32_t>(peakCodeOf<double>(centre[0], centre[kWindowBins - 1]));
}

// The accepted candidate's fundamental: the mean of its taken harmonics'
// estimates, from the same take decisions and in the same order as its score.
double HarmonicGrid::fundamentalOf(std::int32_t candidate, const double* peakValues) const {
  const std::ptrdiff_t first = harmonics_.first[candidate];
  const std::int32_t* k = harmonics_.bins.data() + first;
  const double* estimates = harmonics_.estimates.data() + 3 * first;
  const std::int32_t count = harmonics_.counts[candidate];
  const double* prom = scratch_.prominence.data() - harmonics_.binLo;
  const auto prominence = [&](std::int32_t i) { return prom[k[i]]; };
  double sum = 0.0;
  std::int32_t taken = 0;
  if (judgesHarmonics(prominence, count)) {
    for (std::int32_t j = 1; j < count; ++j) {
      if (!takesHarmonic(prominence, j)) continue;
      sum = sum + estimates[3 * (j - 1) + peakOffset(peakValues, k[j - 1])];
      taken = taken + 1;
    }
  }
  return taken > 0 ? sum / static_cast<double>(taken) : sum;
}

// Only candidates over the threshold can be accepted; they are met in
// candidate order, as the plain scoring meets them. Returns the one accepted
// last, or -1; estimate gets its voiced flag, score and harmonic count.
std::int32_t HarmonicGrid::acceptCandidates(const double* peakValues, PitchEstimate& estimate) const {
  std::int32_t winner = -1;
  for (std::size_t g = 0; g < scratch_.overThreshold.size(); ++g) {
    for (unsigned lanes = scratch_.overThreshold[g]; lanes != 0; lanes &= lanes - 1) {
      const auto i = static_cast<std::int32_t>(g * kScoreLanes + std::countr_zero(lanes));
      if (lanes_.laneCounts[i] <= 0) continue;  // no frequency found (or no candidate): never accepted
      // The score first: where it is below the best so far, where the first
      // harmonic's peak lies cannot matter.
      const double score = scratch_.scores[i];
      if (!(score >= estimate.score)) continue;
      const std::int32_t first = harmonics_.first[i];
      const double firstFreq =
          harmonics_.estimates[3 * static_cast<std::ptrdiff_t>(first) + peakOffset(peakValues, harmonics_.bins[first])];
      if (firstFreq > f0Min_ && firstFreq < f0Max_) {
        estimate.voiced = 1;
        estimate.score = score;
        estimate.harmonicCount = harmonics_.counts[i];
        winner = i;
      }
    }
  }
  return winner;
}

PitchEstimate HarmonicGrid::scoreFrame(const double* spectrum) {
  PitchEstimate estimate;
  if (harmonics_.bins.empty()) return estimate;
  const GridKernels& kernels = *kKernels.active();
  FrameTables tables = frameTables_;
  tables.spectrum = spectrum;
  kernels.buildTables(tables);
  kernels.sumScores(scoreTables_);
  const std::int32_t winner = acceptCandidates(tables.peakValues, estimate);
  if (winner >= 0) estimate.f0 = fundamentalOf(winner, tables.peakValues);
  return estimate;
}

}  // namespace korvanel
