// Sample-position arithmetic of the frame loop that could pass the 32-bit
// range near a limit of 2^31 - 1; each is computed in 64 bits and gives the
// plain 32-bit result wherever that does not overflow.
#pragma once

#include <algorithm>
#include <cstdint>

namespace korvanel {

// Number of frame starts 0, hop, 2*hop, ... below limit. Frame i starts at
// i * hop, which is below limit and so never overflows.
inline std::int32_t frameStartCount(std::int32_t limit, std::int32_t hop) {
  if (limit <= 0) return 0;
  return static_cast<std::int32_t>((std::int64_t{limit} + hop - 1) / hop);
}

// End of a segment closed after a long unvoiced gap: margin samples past the
// latest voiced frame, at most limit.
inline std::int32_t gapCloseEnd(std::int32_t lastVoiced, std::int32_t margin, std::int32_t limit) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{lastVoiced} + margin, limit));
}

}  // namespace korvanel
