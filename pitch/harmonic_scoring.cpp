#include <cmath>

#include "pitch/pitch_analyzer.h"

namespace korvanel {
namespace {

inline constexpr double kBandEdgeHz = 4000.0;
inline constexpr double kMinArrayScore = 0.0001;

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

  // Harmonic j (1-based) counts when it and a neighbour are both prominent.
  void judge(std::int32_t j) {
    const double p = prominences[j - 1];
    const bool lowerSupports = j >= 2 && prominences[j - 2] > 0.0;
    const bool upperSupports = prominences[j] > 0.0;
    if (p > 0.0 && (lowerSupports || upperSupports)) {
      score = score + p;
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
      if (out.prominences[0] < 0.0 || out.prominences[1] < 0.0) break;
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
  const double bandEdge = kBandEdgeHz / binWidth;
  CandidateScore current;
  for (std::int32_t i = 0; i < candidateCount; ++i) {
    const double candidate = candidates[i];
    const std::int32_t harmonicCount = static_cast<std::int32_t>(bandEdge / candidate) - 1;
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
