// Whether a frame can be measured. Computed in 64 bits so that frames near a
// limit of 2^31 - 1 cannot overflow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvanel {

// A frame [start, start + length) is measured only when it ends before
// limit - 1 (start + length < limit) and lies inside the sample buffer.
inline bool frameFits(std::int32_t start, std::int32_t length, std::int32_t limit, std::size_t available) {
  const std::int64_t end = std::int64_t{start} + length;
  return start >= 0 && end < limit && static_cast<std::uint64_t>(end) <= available;
}

}  // namespace korvanel
