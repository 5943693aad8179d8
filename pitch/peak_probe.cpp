#include "pipeline/analysis_constants.h"
#include "pitch/pitch_analyzer.h"
#include "pitch/window_rule.h"

namespace korvanel {
namespace {

WindowLevel<double> windowLevel(const Float64Array& s, std::int32_t first) {
  return windowLevelAt<double>(s.data(), first, [](double sum) { return sum / 3.0; });
}

}  // namespace

double PitchAnalyzer::probePeak(const Float64Array& spectrum, std::int32_t k, PeakLevels& levels) const {
  levels = PeakLevels{};
  if (k < kProbeReach || k > halfSize - 1 - kProbeReach) return static_cast<double>(k);
  // The centre window starts one bin below k, its neighbours three bins away.
  const WindowLevel<double> centre = windowLevel(spectrum, k - 1);
  levels.centre = centre.level;
  levels.left = windowLevel(spectrum, k - 1 - kWindowBins).level;
  levels.right = windowLevel(spectrum, k - 1 + kWindowBins).level;
  return static_cast<double>(k - 1 + static_cast<std::int32_t>(centre.code));
}

}  // namespace korvanel
