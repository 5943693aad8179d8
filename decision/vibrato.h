// Vibrato's evidence for the cell-by-cell decision: for each cell, the lowest
// autocorrelation of the pitch movement in the window of kVibratoWindow
// cells each side of it, over the lags of a vibrato's half period
// (korvanel_tools.refine.frame_decision._worst_correlation, its plain form).
// Stated arithmetic, which both forms compute: a window's mean is the sum of
// its values from the first, divided by its length; its energy the sum of
// its centred values' squares from the first, plus 1e-12; a lag's
// correlation the sum of the products of the two centred windows from the
// first, divided by the square root of the product of their energies; the
// lowest of the lags' in lag order.
#pragma once

#include <cstddef>
#include <span>

namespace korvanel::decision {

inline constexpr std::size_t kVibratoWindow = 24;
inline constexpr std::size_t kShortestHalfPeriod = 8;
inline constexpr std::size_t kLongestHalfPeriod = 14;

// out[c] for every cell c with a whole window and the windows of its lags inside motion
// (kVibratoWindow <= c < size - kVibratoWindow - kLongestHalfPeriod); +infinity elsewhere.
void worstCorrelations(std::span<const double> motion, std::span<double> out);

}  // namespace korvanel::decision
