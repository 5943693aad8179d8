// The sample distances of speech segmentation, shared by the segment store,
// the detection driver and the streaming driver.
#pragma once

#include <cstdint>

namespace korvanel {

// A run is kept only when its latest voiced frame starts more than this
// after its first; a segment starts this far before the run's first voiced
// frame, and a gap close ends it this far after the latest one.
inline constexpr std::int32_t kRunSpan = 700;
// A loud unvoiced frame more than this after the latest voiced frame ends the run.
inline constexpr std::int32_t kGapLimit = 2000;
// A segment starting at most this far after the last segment's end merges into it.
inline constexpr std::int32_t kMergeDistance = 4000;

}  // namespace korvanel
