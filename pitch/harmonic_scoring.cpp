#include <cmath>

#include "config/analysis_constants.h"
#include "pitch/harmonic_rules.h"
#include "pitch/pitch_analyzer.h"

namespace korvanel {
namespace {

// One candidate's probed harmonics and the sums over its accepted ones.
struct CandidateScore {
  Float64Array freqs;        // Hz of the peak found for each harmonic
  Float64Array prominences;  // centre - (left + right) for each harmonic
  double score = 0.0;        // S: sum of accepted prominences
  double f0 = 0.0;           // F: sum, then mean, of accepted f0 estimates
  std::int32_t accepted = 0;

  void reset() {
    freqs.clear();
    prominences.clear();
    score = 0.0;
    f0 = 0.0;
    accepted = 0;
  }

  double prominence(std::int32_t i) const { return prominences[i]; }

  void judge(std::int32_t j) {
    if (takesHarmonic([this](std::int32_t i) { return prominence(i); }, j)) {
      score = score + prominences[j - 1];
      f0 = f0 + freqs[j - 1] / static_cast<double>(j);
      accepted = accepted + 1;
    }
  }
};

// Probes the harmonics of one candidate and judges each one a step behind;
// judging starts at the third probe, which first tests the early stop.
void scoreCandidate(const PitchAnalyzer& analyzer, const Float64Array& spectrum, double candidate,
                    std::int32_t harmonicCount, CandidateScore& out) {
  out.reset();
  PeakLevels levels;
  for (std::int32_t m = 1; m <= harmonicCount; ++m) {
    const auto k = static_cast<std::int32_t>(std::round(static_cast<double>(m) * candidate));
    const double p = analyzer.probePeak(spectrum, k, levels);
    out.freqs.push_back(static_cast<double>(static_cast<std::int32_t>(p)) * analyzer.binWidth);
    out.prominences.push_back(levels.centre - (levels.left + levels.right));
    if (m == 3) {
      if (!judgesHarmonics([&out](std::int32_t i) { return out.prominence(i); }, harmonicCount)) break;
      out.judge(1);
      out.judge(2);
    } else if (m > 3) {
      out.judge(m - 1);
    }
  }
  if (out.accepted > 0) out.f0 = out.f0 / static_cast<double>(out.accepted);
}

}  // namespace

PitchEstimate PitchAnalyzer::scoreFrame(const Float64Array& spectrum) const {
  PitchEstimate estimate;
  double bestArrayScore = kMinArrayScore;
  CandidateScore current;
  for (std::int32_t i = 0; i < candidateCount; ++i) {
    const double candidate = candidates[i];
    const std::int32_t harmonicCount = harmonicCountOf(i);
    scoreCandidate(*this, spectrum, candidate, harmonicCount, current);
    if (current.score > bestArrayScore) {
      bestArrayScore = current.score;
      estimate.prominences = current.prominences;
      estimate.harmonicFreqs = current.freqs;
    }
    if (current.score > scoreThreshold && !current.freqs.empty() && current.freqs[0] > static_cast<double>(f0Min) &&
        current.freqs[0] < static_cast<double>(f0Max) && current.score >= estimate.score) {
      estimate.voiced = 1;
      estimate.score = current.score;
      estimate.f0 = current.f0;
      estimate.harmonicCount = harmonicCount;
    }
  }
  return estimate;
}

}  // namespace korvanel
