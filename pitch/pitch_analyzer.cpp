/*
 * Turns a configuration into candidate fundamentals in FFT bins and tells scoring how many
 * harmonics of each to probe. Validation comes first: the divisions and the fixed-size candidates
 * array depend on it.
 */
#include "pitch/pitch_analyzer.h"

#include <stdexcept>
#include <string>

#include "config/analysis_constants.h"

namespace korvanel {
namespace {

void requireValid(const SadConfig& config) {
  if (config.f0Step <= 0 || config.f0Min <= 0) {
    throw std::invalid_argument("pitch range needs a positive lowest fundamental and step");
  }
  // The upper bound keeps 2 * halfSize within 32 bits.
  if (config.halfSize <= 0 || config.halfSize > (1 << 29) || config.sampleRate <= 0) {
    throw std::invalid_argument("pitch analysis needs a positive sample rate and FFT size");
  }
  // Widened so the subtraction cannot overflow; a negative count passes and leaves the grid empty.
  const std::int64_t count = (static_cast<std::int64_t>(config.f0Max) - config.f0Min) / config.f0Step;
  if (count > MaxCandidates) {
    throw std::invalid_argument("pitch range yields " + std::to_string(count) + " candidates, more than " +
                                std::to_string(MaxCandidates));
  }
}

}  // namespace

PitchAnalyzer::PitchAnalyzer(SadConfig config) {
  requireValid(config);
  halfSize = config.halfSize;
  fftSize = 2 * halfSize;
  binWidth = static_cast<double>(config.sampleRate) / static_cast<double>(fftSize);
  f0Min = config.f0Min;
  f0Max = config.f0Max;
  f0Step = config.f0Step;
  scoreThreshold = config.scoreThreshold;
  const std::int64_t range = static_cast<std::int64_t>(f0Max) - f0Min;
  // Truncation leaves f0Max itself out: 60 to 400 by 10 gives 34 candidates, the last 390.
  candidateCount = static_cast<std::int32_t>(static_cast<double>(range) / static_cast<double>(f0Step));
  for (std::int32_t i = 0; i < candidateCount; ++i) {
    candidates[i] = static_cast<double>(f0Min + i * f0Step) / binWidth;
  }
}

std::int32_t PitchAnalyzer::harmonicCountOf(std::int32_t i) const {
  const double bandEdge = kBandEdgeHz / binWidth;
  // For 150 Hz, 4000 / 150 truncates to 26, giving 25 harmonics.
  return static_cast<std::int32_t>(bandEdge / candidates[i]) - 1;
}

}  // namespace korvanel
