// When a candidate's probed harmonics count, written once for the plain
// scoring (PitchAnalyzer::scoreFrame) and the harmonic grid. prominence(i)
// is the prominence of harmonic i + 1 (centre level minus the two
// neighbouring windows' levels); count is the candidate's harmonic count.
#pragma once

#include <cstdint>

namespace korvanel {

// A candidate with fewer than three harmonics, or whose first or second
// harmonic is below 0.0, judges none and keeps its score at 0.
template <typename Prominence>
inline bool judgesHarmonics(Prominence prominence, std::int32_t count) {
  return count >= 3 && !(prominence(0) < 0.0 || prominence(1) < 0.0);
}

// Harmonic j (1-based, j < count) of a judging candidate counts when it and
// a neighbour are prominent.
template <typename Prominence>
inline bool takesHarmonic(Prominence prominence, std::int32_t j) {
  const double here = prominence(j - 1);
  const bool lowerSupports = j >= 2 && prominence(j - 2) > 0.0;
  return here > 0.0 && (lowerSupports || prominence(j) > 0.0);
}

}  // namespace korvanel
