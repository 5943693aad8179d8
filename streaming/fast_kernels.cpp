/*
 * Builds a configuration's kernel set and keeps up to four per thread in a list ordered by last
 * use, where a hit moves to the back and a miss may evict the front.
 */
#include "streaming/fast_kernels.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace korvanel {
namespace {

// Sets kept per thread; the least recently used goes first.
inline constexpr std::size_t kKeptConfigurations = 4;

}  // namespace

FastKernels::FastKernels(const SadConfig& forConfig)
    : config(forConfig),
      engine(forConfig.halfSize),
      analyzer(forConfig),
      spectra(engine, forConfig.hop),
      grid(analyzer) {
  const auto [lo, hi] = grid.binsRead();
  spectra.restrictNormalisedBins(lo, hi);
}

FastKernels& threadFastKernels(const SadConfig& config) {
  thread_local std::vector<std::unique_ptr<FastKernels>> kept;  // most recently used last
  const auto found = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k->config == config; });
  if (found != kept.end()) {
    std::rotate(found, found + 1, kept.end());
    return *kept.back();
  }
  // Built before the eviction, so a constructor that throws leaves the kept sets as they were.
  auto fresh = std::make_unique<FastKernels>(config);
  // Destroys the evicted set, so references to it from earlier calls end here.
  if (kept.size() == kKeptConfigurations) kept.erase(kept.begin());
  kept.push_back(std::move(fresh));
  return *kept.back();
}

}  // namespace korvanel
