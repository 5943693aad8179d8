#include "decision/cell_network.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "decision/cell_kernel_args.h"

namespace korvanel::decision {
namespace {

constexpr std::size_t kBlock = kNetworkBlock;
constexpr std::size_t kPad = kNetworkPad;
constexpr std::size_t kSpan = kBlock + 2 * kPad;
constexpr std::size_t kSideStep = 2 * kSideContext + 1;
// Lanes of one vector of sums, the unit of the inner loops.
constexpr std::size_t kChunk = kLanes8;
// The side difference's means: the block's cells and kSideStep each side, in whole chunks.
constexpr std::size_t kSideCells = (kBlock + 2 * kSideStep + kChunk - 1) / kChunk * kChunk;
// The halves whose centred means the features take, for the cells present.
constexpr std::size_t kHalves[] = {kLevelContexts[0], kLevelContexts[1], kLevelContexts[2], kFlagContext, kScoreContext};


using Lanes = double[kBlock];

// The working rows of one block: its cells' inputs with kPad cells each side, and the features.
struct Block {
  std::size_t first = 0;  // the block's first cell
  std::size_t count = 0;  // cells of the signal
  std::vector<double> padded;  // kSpan values, zero outside the signal
  std::vector<double> means;   // the side difference's means, kBlock + 2 * kSideStep values
  std::vector<double> features;  // features * kBlock

  std::vector<double> presentCells;  // for each of kHalves, kBlock values
  std::vector<double> sidePresent;   // for the side difference's means, kSideCells values
  // Whether every window the block's features read lies within the signal (each count present
  // is then the whole window's).
  bool interior = false;

  // Moves the block to the cells from `at` on, with the cells present around each.
  void moveTo(std::size_t at) {
    const bool wasInterior = interior;
    first = at;
    interior = first >= kPad && first + kBlock + kPad <= count;
    if (wasInterior && interior) return;  // every window whole, as in the block before
    for (std::size_t h = 0; h < std::size(kHalves); ++h) {
      for (std::size_t l = 0; l < kBlock; ++l) {
        presentCells[h * kBlock + l] = presentOf(static_cast<std::int64_t>(first + l), kHalves[h]);
      }
    }
    for (std::size_t j = 0; j < kSideCells; ++j) {
      const std::int64_t i = static_cast<std::int64_t>(first + j) - static_cast<std::int64_t>(kSideStep);
      sidePresent[j] = presentOf(i, kSideContext);
    }
  }

  // Cells of the signal among the `half` each side of cell i and itself (1 outside the signal,
  // whose lanes are never read).
  double presentOf(std::int64_t i, std::size_t half) const {
    const auto h = static_cast<std::int64_t>(half);
    const auto n = static_cast<std::int64_t>(count);
    if (i < 0 || i >= n) return 1.0;
    return static_cast<double>(std::min(i + h, n - 1) - std::max<std::int64_t>(i - h, 0) + 1);
  }

  const double* present(std::size_t half) const {
    const std::size_t h = static_cast<std::size_t>(std::find(std::begin(kHalves), std::end(kHalves), half) - std::begin(kHalves));
    return presentCells.data() + h * kBlock;
  }

  void load(std::span<const double> row, double outside) {
    if (first >= kPad && first + kBlock + kPad <= count) {
      std::copy_n(row.begin() + static_cast<std::ptrdiff_t>(first - kPad), kSpan, padded.begin());
      return;
    }
    for (std::size_t k = 0; k < kSpan; ++k) {
      const auto at = static_cast<std::int64_t>(first + k) - static_cast<std::int64_t>(kPad);
      padded[k] = at >= 0 && at < static_cast<std::int64_t>(count) ? row[static_cast<std::size_t>(at)] : outside;
    }
  }

  double* feature(std::size_t index) { return features.data() + index * kBlock; }
};

void meanRow(Block& block, std::size_t half, double* out) {
  activeCellKernels().centredSums(block.padded.data(), half, kPad, kBlock, out);
  const double* present = block.present(half);
  for (std::size_t l = 0; l < kBlock; ++l) out[l] /= present[l];
}

// The side difference of the loaded row: the mean kSideStep cells on less that as far back, each
// index held within the signal.
void sideDifference(Block& block, double* out) {
  double* means = block.means.data();
  activeCellKernels().centredSums(block.padded.data(), kSideContext, kPad - kSideStep, kSideCells, means);
  for (std::size_t j = 0; j < kSideCells; ++j) means[j] /= block.sidePresent[j];
  if (block.first >= kSideStep && block.first + kBlock + kSideStep <= block.count) {
    for (std::size_t l = 0; l < kBlock; ++l) out[l] = means[l + 2 * kSideStep] - means[l];
    return;
  }
  const auto origin = static_cast<std::int64_t>(block.first) - static_cast<std::int64_t>(kSideStep);
  const auto last = static_cast<std::int64_t>(block.count) - 1;
  for (std::size_t l = 0; l < kBlock; ++l) {
    const auto i = static_cast<std::int64_t>(block.first + l);
    const std::int64_t ahead = std::min<std::int64_t>(i + kSideStep, last);
    const std::int64_t back = std::max<std::int64_t>(i - static_cast<std::int64_t>(kSideStep), 0);
    out[l] = i <= last ? means[ahead - origin] - means[back - origin] : 0.0;
  }
}

void copyRow(std::span<const double> row, const Block& block, double* out) {
  if (block.first + kBlock <= block.count) {
    std::copy_n(row.begin() + static_cast<std::ptrdiff_t>(block.first), kBlock, out);
    return;
  }
  for (std::size_t l = 0; l < kBlock; ++l) {
    const std::size_t at = block.first + l;
    out[l] = at < block.count ? row[at] : 0.0;
  }
}

std::span<const double> rowOf(std::span<const double> rows, std::size_t row, std::size_t count) {
  return rows.subspan(row * count, count);
}

// Every feature of the block's cells, in frame_decision._feature_rows' order.
void blockFeatures(const CellInputs& in, Block& block) {
  std::size_t next = 0;
  for (std::size_t r = 0; r < in.levelRows; ++r) copyRow(rowOf(in.levels, r, in.count), block, block.feature(next++));
  for (const std::size_t half : kLevelContexts) {
    for (std::size_t r = 0; r < in.levelRows; ++r) {
      block.load(rowOf(in.levels, r, in.count), 0.0);
      meanRow(block, half, block.feature(next++));
    }
  }
  for (std::size_t r = 0; r < in.levelRows; ++r) {
    block.load(rowOf(in.levels, r, in.count), 0.0);
    sideDifference(block, block.feature(next++));
  }
  for (const std::span<const double> single : {in.since, in.until, in.reach}) copyRow(single, block, block.feature(next++));
  for (std::size_t r = 0; r < in.flagRows; ++r) copyRow(rowOf(in.flags, r, in.count), block, block.feature(next++));
  for (std::size_t r = 0; r < in.flagRows; ++r) {
    block.load(rowOf(in.flags, r, in.count), 0.0);
    meanRow(block, kFlagContext, block.feature(next++));
  }
  copyRow(in.margin, block, block.feature(next++));
  copyRow(in.score, block, block.feature(next++));
  block.load(in.score, -std::numeric_limits<double>::infinity());
  activeCellKernels().centredMaxima(block.padded.data(), block.feature(next++));
  block.load(in.score, 0.0);
  meanRow(block, kScoreContext, block.feature(next++));
}

LogitWeights logitWeights(const NetworkWeights& w, std::size_t features) {
  return {w.mean.data(), w.scale.data(), w.hidden.data(), w.hiddenBias.data(), w.output.data(), w.outputBias,
          features, w.units()};
}

void checkInputs(const CellInputs& in) {
  const std::size_t n = in.count;
  const bool sized = in.levels.size() == in.levelRows * n && in.flags.size() == in.flagRows * n &&
                     in.since.size() == n && in.until.size() == n && in.reach.size() == n &&
                     in.margin.size() == n && in.score.size() == n;
  if (!sized) throw std::invalid_argument("cell inputs: every row must hold one value a cell");
}

Block blockFor(const CellInputs& in) {
  Block block;
  block.count = in.count;
  block.padded.resize(kSpan + kChunk);  // the side difference's last chunk reads past kSpan
  block.means.resize(kSideCells);
  block.presentCells.resize(std::size(kHalves) * kBlock);
  block.sidePresent.resize(kSideCells);
  block.features.resize(featureCount(in.levelRows, in.flagRows) * kBlock);
  return block;
}

}  // namespace

std::size_t featureCount(std::size_t levelRows, std::size_t flagRows) {
  return (std::size(kLevelContexts) + 2) * levelRows + 2 * flagRows + 7;
}

void cellLogits(const CellInputs& inputs, const NetworkWeights& weights, std::span<const std::uint8_t> wanted,
                std::span<double> out) {
  checkInputs(inputs);
  const std::size_t features = featureCount(inputs.levelRows, inputs.flagRows);
  const std::size_t units = weights.units();
  const bool shaped = weights.mean.size() == features && weights.scale.size() == features &&
                      weights.hidden.size() == features * units && weights.output.size() == units;
  if (!shaped) throw std::invalid_argument("network weights do not fit the features");
  if (wanted.size() != inputs.count || out.size() != inputs.count) {
    throw std::invalid_argument("cell logits: one flag and one output a cell");
  }
  Block block = blockFor(inputs);
  const LogitWeights logit = logitWeights(weights, features);
  const CellKernels& kernel = activeCellKernels();
  Lanes logits;
  for (std::size_t first = 0; first < inputs.count; first += kBlock) {
    const std::size_t lanes = std::min(kBlock, inputs.count - first);
    if (std::none_of(wanted.begin() + first, wanted.begin() + first + lanes, [](std::uint8_t w) { return w != 0; })) {
      continue;
    }
    block.moveTo(first);
    blockFeatures(inputs, block);
    kernel.blockLogits(logit, block.features.data(), logits);
    for (std::size_t l = 0; l < lanes; ++l) {
      if (wanted[first + l] != 0) out[first + l] = logits[l];
    }
  }
}

void featureRows(const CellInputs& inputs, std::size_t first, std::size_t cells, std::span<double> out) {
  checkInputs(inputs);
  const std::size_t features = featureCount(inputs.levelRows, inputs.flagRows);
  if (first + cells > inputs.count || out.size() != features * cells) {
    throw std::invalid_argument("feature rows: cells outside the signal or output of the wrong size");
  }
  Block block = blockFor(inputs);
  for (std::size_t at = first; at < first + cells; at += kBlock) {
    const std::size_t lanes = std::min(kBlock, first + cells - at);
    block.moveTo(at);
    blockFeatures(inputs, block);
    for (std::size_t k = 0; k < features; ++k) {
      std::copy_n(block.feature(k), lanes, out.begin() + static_cast<std::ptrdiff_t>(k * cells + (at - first)));
    }
  }
}

}  // namespace korvanel::decision
