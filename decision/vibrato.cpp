/*
 * Pads a copy of the motion and has the active kernels work out the lowest correlations a block of
 * cells at a time, keeping the results of cells whose windows all fit.
 */
#include "decision/vibrato.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "decision/cell_kernel_args.h"

namespace korvanel::decision {

void worstCorrelations(std::span<const double> motion, std::span<double> out) {
  if (out.size() != motion.size()) throw std::invalid_argument("vibrato: one output a cell");
  std::fill(out.begin(), out.end(), std::numeric_limits<double>::infinity());
  const std::size_t reach = kVibratoWindow + kLongestHalfPeriod;
  // The reach is 24 + 14 = 38. Up to 62 values leave no cell, and returning here keeps the
  // subtraction below from wrapping; 63 give end = 25, so cell 24 alone.
  if (motion.size() <= 2 * kVibratoWindow + kLongestHalfPeriod) return;
  const std::size_t end = motion.size() - reach;  // the cells [kVibratoWindow, end) have every window inside
  // The motion with room for whole blocks past its end (never read into a cell's result).
  std::vector<double> padded(motion.size() + kVibratoBlock + kVibratoWindows, 0.0);
  std::copy(motion.begin(), motion.end(), padded.begin());
  std::vector<double> centred(kVibratoWidth * kVibratoWindows);
  std::vector<double> energies(kVibratoWindows);
  double worst[kVibratoBlock];
  const CellKernels& kernels = activeCellKernels();
  for (std::size_t first = kVibratoWindow; first < end; first += kVibratoBlock) {
    kernels.vibratoCentre(padded.data(), first, centred.data(), energies.data());
    kernels.vibratoLowest(centred.data(), energies.data(), worst);
    // The last block may run past end; its surplus is dropped and those cells keep infinity.
    std::copy_n(worst, std::min(kVibratoBlock, end - first), out.begin() + static_cast<std::ptrdiff_t>(first));
  }
}

}  // namespace korvanel::decision
