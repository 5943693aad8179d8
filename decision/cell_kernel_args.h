// What the cell decision's vector kernels read and write, as raw pointers
// (the drivers in decision/*.cpp check the sizes and lay the arrays out),
// the blocks they work in, and the kernel entries of every build
// (decision/cell_kernels_<isa>.cpp), chosen as every kernel set is
// (simd/dispatch.h):
//
//   activeCellKernels().vibratoCentre(...);
#pragma once

#include <cstddef>
#include <cstdint>

#include "decision/band_powers.h"
#include "decision/cell_network.h"
#include "decision/lane8.h"
#include "decision/vibrato.h"
#include "simd/dispatch.h"

namespace korvanel::decision {

// Cells transformed together, one in each lane of the band powers' inner loops.
inline constexpr std::size_t kBandLanes = 16;

struct BandArgs {
  const std::int16_t* samples = nullptr;
  std::size_t size = 0;  // samples
  const double* window = nullptr;   // kCellSamples values
  const double* cosines = nullptr;  // kCellSamples / 2 values
  const double* sines = nullptr;
  const std::int64_t* edges = nullptr;  // bands + 1 rising bin indices
  std::size_t bands = 0;
  double* out = nullptr;  // cellCount(size) * bands
};

// Cells whose features and log-odds are computed together, one in each lane of the inner loops,
// and the cells each side of a block that its features read (the side difference reaches 3 * 6 + 1).
inline constexpr std::size_t kNetworkBlock = 64;
inline constexpr std::size_t kNetworkPad = kModelContext;
static_assert(3 * kSideContext + 1 <= kNetworkPad && kScoreContext <= kNetworkPad && kFlagContext <= kNetworkPad);
static_assert(kNetworkBlock % kLanes8 == 0);

// The network's weights, laid out as NetworkWeights'.
struct LogitWeights {
  const double* mean = nullptr;
  const double* scale = nullptr;
  const double* hidden = nullptr;
  const double* hiddenBias = nullptr;
  const double* output = nullptr;
  double outputBias = 0.0;
  std::size_t features = 0;
  std::size_t units = 0;
};

inline constexpr std::size_t kVibratoWidth = 2 * kVibratoWindow + 1;
inline constexpr std::size_t kVibratoLags = kLongestHalfPeriod - kShortestHalfPeriod + 1;
// Cells whose correlations are computed together (a multiple of the lanes); their windows and
// those of the cells up to a longest half period after them are centred once.
inline constexpr std::size_t kVibratoBlock = 256;
inline constexpr std::size_t kVibratoWindows = (kVibratoBlock + kLongestHalfPeriod + kLanes8 - 1) / kLanes8 * kLanes8;
static_assert(kVibratoBlock % kLanes8 == 0);

struct CellKernels {
  // Every cell's band powers: out[cell * bands + band].
  void (*bandPowers)(const BandArgs&);
  // out[j] for j in [0, cells) (a multiple of kLanes8): the sum of padded[offset - half + j + k]
  // for k = 0 .. 2 half, added from k = 0 on.
  void (*centredSums)(const double* padded, std::size_t half, std::size_t offset, std::size_t cells, double* out);
  // out[j] for the block's kNetworkBlock cells: the largest of the block's padded row (kNetworkPad
  // cells each side) over kFlagContext cells each side of cell j.
  void (*centredMaxima)(const double* padded, double* out);
  // The log-odds of a block's features (rows[feature * kNetworkBlock + cell], standardised in place).
  void (*blockLogits)(const LogitWeights& weights, double* rows, double* out);
  // out[j] for j in [0, count) (a multiple of kLanes8): padded[j] + ... + padded[j + width - 1], from the first.
  void (*paddedSums)(const double* padded, std::size_t width, std::size_t count, double* out);
  // parts[p]: the sum of squares of samples [p lead, (p + 1) lead) that exist.
  void (*squaredParts)(const std::int16_t* samples, std::size_t size, std::size_t lead, std::int64_t* parts);
  // The centred windows of cells [first, first + kVibratoWindows) of motion: value i of cell j's at
  // centred[i * kVibratoWindows + j - first], and each window's energy.
  void (*vibratoCentre)(const double* motion, std::size_t first, double* centred, double* energies);
  // The lowest correlation over the lags of the kVibratoBlock cells whose windows are centred.
  void (*vibratoLowest)(const double* centred, const double* energies, double* out);
};

}  // namespace korvanel::decision

namespace korvanel {
namespace baseline { extern const decision::CellKernels kCellKernels; }
namespace avx2 { extern const decision::CellKernels kCellKernels; }
namespace avx512 { extern const decision::CellKernels kCellKernels; }
namespace neon { extern const decision::CellKernels kCellKernels; }
}  // namespace korvanel

namespace korvanel::decision {

// The set of the build that runs (simd/kernel_isa.h). Defined outside the kernels' files, whose
// copies of inline code are compiled for their instruction sets.
const CellKernels& activeCellKernels();

}  // namespace korvanel::decision
