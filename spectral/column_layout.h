// Layout of the batched front end's shared-column form (frames one hop
// apart whose hop is a sixteenth of the transform, Q = fftSize / 16): what
// one column of shared samples holds, and where one row of column constants
// keeps its window values and twiddle factors. BatchSpectra fills both, the
// kernels read them.
#pragma once

#include <cstdint>

namespace korvanel {

// Frames one batch measures.
inline constexpr std::int32_t kBatchLanes = 8;
// Points of one column: its hop is fftSize / 16.
inline constexpr std::int32_t kColumnPoints = 16;
// Samples one column holds: entry i is sample k + iQ of the batch, for the
// 16 points of kBatchLanes frames (23 entries), padded to whole cache lines.
inline constexpr std::int32_t kColumnRows = 24;
static_assert(kColumnRows >= kColumnPoints + kBatchLanes - 1 && kColumnRows % kBatchLanes == 0);
// Window values and twiddle factors one column reads: the window at its 16
// points, then the twiddles of its stages of 8, 4, 2 and 1 butterfly pairs
// (real parts before imaginary ones), padded to whole cache lines.
inline constexpr std::int32_t kColumnConstants = 48;

// Where, in a row of column constants, the real parts of the twiddles of
// the stage with `pairs` butterfly pairs start (8, 4, 2, 1: 16, 32, 40, 44);
// their imaginary parts follow at + pairs.
constexpr std::int32_t columnTwiddleRe(std::int32_t pairs) { return kColumnConstants - 4 * pairs; }
constexpr std::int32_t columnTwiddleIm(std::int32_t pairs) { return columnTwiddleRe(pairs) + pairs; }
static_assert(columnTwiddleRe(kColumnPoints / 2) == kColumnPoints && columnTwiddleIm(1) + 1 <= kColumnConstants);

}  // namespace korvanel
