#include "decision/vibrato.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "decision/vector_clones.h"

namespace korvanel::decision {
namespace {

constexpr std::size_t kWidth = 2 * kVibratoWindow + 1;
constexpr std::size_t kLags = kLongestHalfPeriod - kShortestHalfPeriod + 1;
// Cells whose correlations are computed together (a multiple of the lanes); their windows and
// those of the cells up to a longest half period after them are centred once.
constexpr std::size_t kBlock = 256;
constexpr std::size_t kWindows = (kBlock + kLongestHalfPeriod + kLanes8 - 1) / kLanes8 * kLanes8;
static_assert(kBlock % kLanes8 == 0);

// The centred windows of cells [first, first + kWindows): value i of cell j's at centred[i * kWindows + j - first],
// with each window's energy; eight cells at a time, lane l cell j + l.
KORVANEL_CELL_CLONES
void centre(const double* motion, std::size_t first, double* centred, double* energies) {
  for (std::size_t j = 0; j < kWindows; j += kLanes8) {
    const double* from = motion + first + j - kVibratoWindow;
    Lane8 total = load8(from);
    for (std::size_t i = 1; i < kWidth; ++i) total += load8(from + i);
    const Lane8 mean = total / splat8(static_cast<double>(kWidth));
    Lane8 energy = splat8(0.0);
    for (std::size_t i = 0; i < kWidth; ++i) {
      const Lane8 x = load8(from + i) - mean;
      store8(centred + i * kWindows + j, x);
      energy = i == 0 ? x * x : energy + x * x;
    }
    store8(energies + j, energy + splat8(1e-12));
  }
}

// The lowest correlation over the lags of cells [first, first + kBlock).
KORVANEL_CELL_CLONES
void lowest(const double* centred, const double* energies, double* out) {
  for (std::size_t j = 0; j < kBlock; j += kLanes8) {
    Lane8 products[kLags];
    for (std::size_t lag = 0; lag < kLags; ++lag) {
      products[lag] = load8(centred + j) * load8(centred + j + kShortestHalfPeriod + lag);
    }
    for (std::size_t i = 1; i < kWidth; ++i) {
      const Lane8 x = load8(centred + i * kWindows + j);
      for (std::size_t lag = 0; lag < kLags; ++lag) {
        products[lag] += x * load8(centred + i * kWindows + j + kShortestHalfPeriod + lag);
      }
    }
    const Lane8 own = load8(energies + j);
    Lane8 worst = splat8(std::numeric_limits<double>::infinity());
    for (std::size_t lag = 0; lag < kLags; ++lag) {
      const Lane8 r = products[lag] / sqrt8(own * load8(energies + j + kShortestHalfPeriod + lag));
      worst = smaller8(worst, r);
    }
    store8(out + j, worst);
  }
}

}  // namespace

void worstCorrelations(std::span<const double> motion, std::span<double> out) {
  if (out.size() != motion.size()) throw std::invalid_argument("vibrato: one output a cell");
  std::fill(out.begin(), out.end(), std::numeric_limits<double>::infinity());
  const std::size_t reach = kVibratoWindow + kLongestHalfPeriod;
  if (motion.size() <= 2 * kVibratoWindow + kLongestHalfPeriod) return;
  const std::size_t end = motion.size() - reach;  // the cells [kVibratoWindow, end) have every window inside
  // The motion with room for whole blocks past its end (never read into a cell's result).
  std::vector<double> padded(motion.size() + kBlock + kWindows, 0.0);
  std::copy(motion.begin(), motion.end(), padded.begin());
  std::vector<double> centred(kWidth * kWindows);
  std::vector<double> energies(kWindows);
  double worst[kBlock];
  for (std::size_t first = kVibratoWindow; first < end; first += kBlock) {
    centre(padded.data(), first, centred.data(), energies.data());
    lowest(centred.data(), energies.data(), worst);
    std::copy_n(worst, std::min(kBlock, end - first), out.begin() + static_cast<std::ptrdiff_t>(first));
  }
}

}  // namespace korvanel::decision
