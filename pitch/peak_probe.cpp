#include "pitch/pitch_analyzer.h"

namespace korvanel {
namespace {

inline constexpr std::int32_t kNoPeak = -1;

struct WindowLevel {
  double level;
  std::int32_t peak;  // bin of the window's highest strict local maximum, or kNoPeak
};

// Level of the 3-bin window starting at `first`: its highest strict local
// maximum above 0.0 (the lower bin on a tie), else the mean of its bins.
WindowLevel windowLevel(const Float64Array& s, std::int32_t first) {
  double best = 0.0;
  double sum = 0.0;
  std::int32_t peak = kNoPeak;
  for (std::int32_t j = first; j < first + 3; ++j) {
    if (s[j] > s[j - 1] && s[j] > s[j + 1] && s[j] > best) {
      best = s[j];
      peak = j;
    }
    sum = sum + s[j];
  }
  return {peak != kNoPeak ? best : sum / 3.0, peak};
}

}  // namespace

double PitchAnalyzer::probePeak(const Float64Array& spectrum, std::int32_t k, PeakLevels& levels) const {
  levels = PeakLevels{};
  if (k < 5 || k > halfSize - 6) return static_cast<double>(k);
  const WindowLevel centre = windowLevel(spectrum, k - 1);
  levels.centre = centre.level;
  levels.left = windowLevel(spectrum, k - 4).level;
  levels.right = windowLevel(spectrum, k + 2).level;
  return static_cast<double>(centre.peak != kNoPeak ? centre.peak : k);
}

}  // namespace korvanel
