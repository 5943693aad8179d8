/*
 * Numbers the stretches of equal flags, then sweeps forwards for the nearest seed at or before
 * each cell and backwards for the one at or after it, comparing run numbers on the way.
 */
#include "decision/seed_runs.h"

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace korvanel::decision {

void seedRuns(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> runs, const SeedRuns& out) {
  const std::size_t n = seed.size();
  const bool sized = runs.size() == n && out.previous.size() == n && out.following.size() == n &&
                     out.samePrevious.size() == n && out.sameFollowing.size() == n;
  if (!sized) throw std::invalid_argument("seed runs: one value a cell in every array");
  // Each flagged cell's run numbered from 1 in order; -1 for every cell not flagged.
  std::vector<std::int64_t> run(n);
  std::int64_t number = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The number also rises on entering an unflagged stretch, so flags 0 1 1 0 1 give -1 2 2 -1 4;
    // only equality is used below.
    if (i == 0 || (runs[i] != 0) != (runs[i - 1] != 0)) ++number;
    run[i] = runs[i] != 0 ? number : -1;
  }
  std::int64_t latest = kNoSeedBefore;
  for (std::size_t i = 0; i < n; ++i) {
    if (seed[i] != 0) latest = static_cast<std::int64_t>(i);
    out.previous[i] = latest;
    // The sentinel has to be ruled out first, since latest then serves as an index.
    out.samePrevious[i] = latest >= 0 && run[i] == run[static_cast<std::size_t>(latest)];
  }
  std::int64_t earliest = kNoSeedAfter;
  for (std::size_t i = n; i-- > 0;) {
    if (seed[i] != 0) earliest = static_cast<std::int64_t>(i);
    out.following[i] = earliest;
    out.sameFollowing[i] = earliest < static_cast<std::int64_t>(n) && run[i] == run[static_cast<std::size_t>(earliest)];
  }
}

}  // namespace korvanel::decision
