/*
 * Judges entries first to last - 1 of a run's pitch track: zero f0s split it into voiced
 * stretches, and it passes when the non-zero f0s' standard deviation lies strictly between two
 * limits and the mean stretch is long enough.
 */
#include <cmath>

#include "config/analysis_constants.h"
#include "pipeline/sad_context.h"

namespace korvanel {
namespace {

struct TrackStats {
  std::int32_t voicedCount = 0;
  double sum = 0.0;
  double sumSquares = 0.0;
  std::int32_t stretch = 0;      // length of the open voiced stretch
  std::int32_t stretches = 0;    // completed stretches
  double stretchTotal = 0.0;     // their summed length

  void add(double f0) {
    if (f0 != 0.0) {
      voicedCount = voicedCount + 1;
      sum = sum + f0;
      sumSquares = sumSquares + f0 * f0;
      stretch = stretch + 1;
    } else {
      endStretch();
    }
  }
  void endStretch() {
    // Repeated zeros close nothing, so no empty stretch lowers the mean.
    if (stretch > 0) {
      stretches = stretches + 1;
      stretchTotal = stretchTotal + static_cast<double>(stretch);
      stretch = 0;
    }
  }
};

}  // namespace

double SadContext::checkPitchTrack(const VoicedRun& run, std::int32_t first, std::int32_t last) const {
  TrackStats stats;
  for (std::int32_t i = first; i < last; ++i) stats.add(run.f0s[i]);
  // Closes a stretch still open at the end: f0s 100, 110, 0, 120 give lengths 2 and 1, mean 1.5,
  // not 2.
  stats.endStretch();
  if (stats.voicedCount == 0) return 0.0;
  const double meanStretch = stats.stretches > 0 ? stats.stretchTotal / static_cast<double>(stats.stretches) : 0.0;
  const double count = static_cast<double>(stats.voicedCount);
  const double mean = stats.sum / count;
  const double variance = stats.sumSquares / count - mean * mean;
  // Rounding can take the variance of equal f0s just below zero, where sqrt gives NaN.
  if (variance < 0.0) return 0.0;
  const double spread = std::sqrt(variance);
  const bool passes = spread > kMinSpreadHz && spread < kMaxSpreadHz && meanStretch > kMinMeanStretch;
  return passes ? 1.0 : 0.0;
}

}  // namespace korvanel
