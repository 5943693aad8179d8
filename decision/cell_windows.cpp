#include "decision/cell_windows.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace korvanel::decision {
namespace {

// van Herk and Gil-Werman: in blocks of `window`, the running extreme from each block's start and
// from its end; every window holds the end of one block's suffix and the start of the next's prefix.
template <typename Better>
void extremes(std::span<const double> values, std::size_t window, std::span<double> out, Better better) {
  const std::size_t n = values.size();
  std::vector<double> prefix(n);
  std::vector<double> suffix(n);
  for (std::size_t start = 0; start < n; start += window) {
    const std::size_t end = std::min(n, start + window);
    prefix[start] = values[start];
    for (std::size_t i = start + 1; i < end; ++i) prefix[i] = better(values[i], prefix[i - 1]) ? values[i] : prefix[i - 1];
    suffix[end - 1] = values[end - 1];
    for (std::size_t i = end - 1; i-- > start;) suffix[i] = better(values[i], suffix[i + 1]) ? values[i] : suffix[i + 1];
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double a = suffix[i];
    const double b = prefix[i + window - 1];
    out[i] = better(b, a) ? b : a;
  }
}

}  // namespace

void windowEnergies(std::span<const std::int16_t> samples, std::size_t cellSamples, std::size_t windowSamples,
                    std::size_t lead, std::span<double> out) {
  const bool fits = cellSamples > 0 && lead > 0 && cellSamples % lead == 0 && windowSamples % lead == 0;
  if (!fits) throw std::invalid_argument("window energies: cells and windows must be whole leads");
  const std::size_t cells = (samples.size() + cellSamples - 1) / cellSamples;
  if (out.size() != cells) throw std::invalid_argument("window energies: one output a cell");
  // The energies of the stretches of `lead` samples, the first one `lead` before sample 0 (none
  // there): whole numbers, exact in 64 bits.
  const std::size_t perCell = cellSamples / lead;
  const std::size_t perWindow = windowSamples / lead;
  std::vector<std::int64_t> parts(cells * perCell + perWindow + 1, 0);
  for (std::size_t start = 0, part = 1; start < samples.size(); start += lead, ++part) {
    const std::size_t end = std::min(samples.size(), start + lead);
    std::int64_t energy = 0;
    for (std::size_t i = start; i < end; ++i) energy += std::int32_t{samples[i]} * samples[i];
    parts[part] = energy;
  }
  for (std::size_t c = 0; c < cells; ++c) {
    std::int64_t total = 0;
    for (std::size_t k = 0; k < perWindow; ++k) total += parts[c * perCell + k];
    out[c] = static_cast<double>(total);
  }
}

void slidingExtremes(std::span<const double> values, std::size_t window, bool largest, std::span<double> out) {
  if (window == 0) throw std::invalid_argument("sliding extremes: a window of no values");
  const std::size_t count = values.size() >= window ? values.size() - window + 1 : 0;
  if (out.size() != count) throw std::invalid_argument("sliding extremes: one output a whole window");
  if (count == 0) return;
  if (largest) {
    extremes(values, window, out, [](double a, double b) { return a > b; });
  } else {
    extremes(values, window, out, [](double a, double b) { return a < b; });
  }
}

}  // namespace korvanel::decision
