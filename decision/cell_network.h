// The network's log-odds of speech for each 8 ms cell, from the per-cell
// values its features are taken from (korvanel_tools.refine.frame_decision's
// _NetworkInputs), with the very arithmetic of the numpy forms there and in
// speech_model: each feature row of frame_decision._feature_rows (centred
// means summed from the earliest cell, zeros outside the signal, divided by
// the cells present; the side difference of the means; the centred maximum),
// standardised as (x - mean) / scale, the hidden units' bias plus each
// feature's product in feature order, rectified, and the output's bias plus
// each unit's product in unit order. A cell's features read at most
// kModelContext cells each side, so its log-odds are the same whatever
// stretch of cells they are computed with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvanel::decision {

inline constexpr std::size_t kLevelContexts[] = {4, 12, 25};
inline constexpr std::size_t kSideContext = 6;
inline constexpr std::size_t kFlagContext = 6;
inline constexpr std::size_t kScoreContext = 12;
inline constexpr std::size_t kModelContext = 25;

// Per-cell inputs, `count` cells each; levels and flags hold their rows one after another.
struct CellInputs {
  std::size_t count = 0;
  std::size_t levelRows = 0;
  std::size_t flagRows = 0;
  std::span<const double> levels;  // levelRows * count: each band's level over its floor, then the broadband one's
  std::span<const double> since, until, reach;
  std::span<const double> flags;  // flagRows * count
  std::span<const double> margin, score;
};

// The features a cell reads: (3 + 2) level rows, 2 flag rows, 7 singles.
std::size_t featureCount(std::size_t levelRows, std::size_t flagRows);

struct NetworkWeights {
  std::vector<double> mean, scale;  // one a feature
  std::vector<double> hidden;       // features * units, a feature's weights one after another
  std::vector<double> hiddenBias;   // one a unit
  std::vector<double> output;       // one a unit
  double outputBias = 0.0;

  std::size_t units() const { return hiddenBias.size(); }
};

// out[c] for every cell c that `wanted` marks (nonzero); the others are left as they are.
// Throws std::invalid_argument when the sizes do not agree with each other or with the weights.
void cellLogits(const CellInputs& inputs, const NetworkWeights& weights, std::span<const std::uint8_t> wanted,
                std::span<double> out);

// The feature rows of cells [first, first + cells) as frame_decision._feature_rows gives them on the
// whole signal: out[feature * cells + c].
void featureRows(const CellInputs& inputs, std::size_t first, std::size_t cells, std::span<double> out);

}  // namespace korvanel::decision
