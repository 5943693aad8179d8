/*
 * Validates the tables and the output size, then passes raw pointers to the active kernel, which
 * indexes by them without checking.
 */
#include "decision/band_powers.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "decision/cell_kernel_args.h"

namespace korvanel::decision {
namespace {

constexpr std::size_t kHalf = kCellSamples / 2;

void checkTables(const SpectrumTables& tables) {
  if (tables.window.size() != kCellSamples || tables.cosines.size() != kHalf || tables.sines.size() != kHalf) {
    throw std::invalid_argument("band powers need a 128-point window and 64 twiddles");
  }
  // Equal neighbours are refused too: the kernel starts each band's total from its first bin, so
  // an empty band would still get that bin's power. Once the edges rise, testing the two ends
  // bounds them all; the last may be 65, as it is exclusive.
  if (tables.edges.size() < 2 || std::adjacent_find(tables.edges.begin(), tables.edges.end(), std::greater_equal<>()) != tables.edges.end() || tables.edges.front() < 0 ||
      tables.edges.back() > static_cast<std::int64_t>(kSpectrumBins)) {
    throw std::invalid_argument("band edges must rise within the 65 bins");
  }
}

}  // namespace

// Rounds up: 129 samples make 2 cells, none make 0.
std::size_t cellCount(std::size_t samples) { return (samples + kCellSamples - 1) / kCellSamples; }

void bandPowers(std::span<const std::int16_t> samples, const SpectrumTables& tables, std::span<double> out) {
  checkTables(tables);
  const std::size_t cells = cellCount(samples.size());
  const std::size_t bands = tables.edges.size() - 1;
  if (out.size() != cells * bands) throw std::invalid_argument("band powers: output of the wrong size");
  const BandArgs args{samples.data(), samples.size(), tables.window.data(), tables.cosines.data(),
                      tables.sines.data(), tables.edges.data(), bands, out.data()};
  activeCellKernels().bandPowers(args);
}

}  // namespace korvanel::decision
