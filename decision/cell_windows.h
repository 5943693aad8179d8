// Window operations of the cell-by-cell decision whose results are exact in
// any order of operations, so that the native forms give the numpy forms'
// bits whatever way either computes them: sums of squared 16-bit samples
// (whole numbers far below 2^53) and the extremes of windows of values
// (without NaN, where the order of comparisons decides nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvanel::decision {

// For each cell of `cellSamples` samples from sample 0: the sum of the squares of the
// `windowSamples` samples from `lead` samples before the cell's first (those inside the signal).
// Cells and windows must be whole multiples of the lead (std::invalid_argument otherwise).
void windowEnergies(std::span<const std::int16_t> samples, std::size_t cellSamples, std::size_t windowSamples,
                    std::size_t lead, std::span<double> out);

// out[i]: values[i - half] + values[i - half + 1] + ... + values[i + half], added in that order
// from the first (zero for the entries outside values): centred sums in the order of the numpy
// form (frame_decision.centred_mean), whatever the values; for whole numbers, exact in any order.
void centredSums(std::span<const double> values, std::size_t half, std::span<double> out);

// out[i]: how many of the flags[i - half .. i + half] that exist are set, by running counts
// (whole numbers: centredSums of the flags as 0 and 1 to the bit).
void centredCounts(std::span<const std::uint8_t> flags, std::size_t half, std::span<double> out);

// out[i]: the `width` values from values[i - lead] on, added in order from the first, each entry
// before values[0] taken as `before` and each after the last as 0 (centredSums is lead = half,
// width = 2 * half + 1, before = 0).
void windowSums(std::span<const double> values, std::size_t lead, std::size_t width, double before,
                std::span<double> out);

// out[i]: the smallest (or with `largest` the largest) of values[i .. i + window - 1], for every i
// with a whole window (out holds values.size() - window + 1 entries, none when window exceeds it).
// Throws std::invalid_argument on a window of 0 or an output of another size.
void slidingExtremes(std::span<const double> values, std::size_t window, bool largest, std::span<double> out);

}  // namespace korvanel::decision
