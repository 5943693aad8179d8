// Where each cell stands towards the seeds of the cell-by-cell decision
// (korvanel_tools.refine.frame_decision.seeds_of_runs, its numpy form): the
// previous seed and the next, and whether each lies in the cell's own run
// of flagged cells. Whole numbers and comparisons only: the same in any form.
#pragma once

#include <cstdint>
#include <span>

namespace korvanel::decision {

inline constexpr std::int64_t kNoSeedBefore = -1000000000;
inline constexpr std::int64_t kNoSeedAfter = 1000000000;

struct SeedRuns {
  std::span<std::int64_t> previous;   // the latest seed at or before each cell, kNoSeedBefore where none
  std::span<std::int64_t> following;  // the earliest seed at or after each cell, kNoSeedAfter where none
  std::span<std::uint8_t> samePrevious, sameFollowing;  // that seed exists and lies in the cell's run
};

// A run is a stretch of cells that `runs` flags; the cells it does not flag form stretches of their
// own kind, which count as one run with every other such stretch. Throws std::invalid_argument
// when the sizes differ.
void seedRuns(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> runs, const SeedRuns& out);

}  // namespace korvanel::decision
