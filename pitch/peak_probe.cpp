/*
 * Measures three adjoining windows around a bin and locates the centre one's peak, using
 * window_rule.h as the harmonic grid does for its peak codes.
 */
#include "config/analysis_constants.h"
#include "pitch/pitch_analyzer.h"
#include "pitch/window_rule.h"

namespace korvanel {
namespace {

struct Window {
  double level;
  double code;
};

Window windowAt(const Float64Array& spectrum, std::int32_t first) {
  const double* s = spectrum.data();
  const double p0 = peakValueAt<double>(s, first);
  const double p1 = peakValueAt<double>(s, first + 1);
  const double p2 = peakValueAt<double>(s, first + 2);
  return {windowLevelOf<double>(p0, p1, p2, s, first, [](double sum) { return sum / 3.0; }), peakCodeOf<double>(p0, p2)};
}

}  // namespace

double PitchAnalyzer::probePeak(const Float64Array& spectrum, std::int32_t k, PeakLevels& levels) const {
  // Cleared before the range test, so a bin too near either end gets prominence 0.0, which
  // takesHarmonic never accepts.
  levels = PeakLevels{};
  if (k < kProbeReach || k > halfSize - 1 - kProbeReach) return static_cast<double>(k);
  // The centre window starts one bin below k, its neighbours three bins away.
  const Window centre = windowAt(spectrum, k - 1);
  levels.centre = centre.level;
  levels.left = windowAt(spectrum, k - 1 - kWindowBins).level;
  levels.right = windowAt(spectrum, k - 1 + kWindowBins).level;
  // Codes 0, 1, 2 mean k-1, k, k+1: with k = 40, code 2 returns 41.
  return static_cast<double>(k - 1 + static_cast<std::int32_t>(centre.code));
}

}  // namespace korvanel
