/*
 * Computes sums, counts, energies and extremes over a window placed at each cell or value of a
 * signal. Each public function checks the output's size before writing, throws
 * std::invalid_argument on a mismatch, and keeps no state between calls. Sums and energies go
 * through the kernels that activeCellKernels returns, working on zero-filled scratch buffers;
 * counts and extremes are scalar loops whose cost does not grow with the window.
 */
#include "decision/cell_windows.h"

#include "decision/cell_kernel_args.h"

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
    // The test runs before the decrement, so i goes from end - 2 down to start without wrapping
    // below 0, and a block of one value skips the loop.
    for (std::size_t i = end - 1; i-- > start;) suffix[i] = better(values[i], suffix[i + 1]) ? values[i] : suffix[i + 1];
  }
  // With window 3, out[1] joins suffix[1] (values 1 and 2) with prefix[3] (value 3). When i starts
  // a block, both halves cover that same whole block.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double a = suffix[i];
    const double b = prefix[i + window - 1];
    out[i] = better(b, a) ? b : a;
  }
}

}  // namespace

void centredCounts(std::span<const std::uint8_t> flags, std::size_t half, std::span<double> out) {
  if (out.size() != flags.size()) throw std::invalid_argument("centred counts: one output a flag");
  const std::size_t n = flags.size();
  // running[i] counts the set flags before i, hence the extra entry. With 5 flags and half 2, cell
  // 4 takes running[5] - running[2], flags 2 to 4.
  std::vector<std::int64_t> running(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) running[i + 1] = running[i] + (flags[i] != 0 ? 1 : 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t low = i > half ? i - half : 0;
    const std::size_t high = std::min(n, i + half + 1);
    out[i] = static_cast<double>(running[high] - running[low]);
  }
}

void centredSums(std::span<const double> values, std::size_t half, std::span<double> out) {
  windowSums(values, half, 2 * half + 1, 0.0, out);
}

void windowSums(std::span<const double> values, std::size_t lead, std::size_t width, double before,
                std::span<double> out) {
  if (out.size() != values.size()) throw std::invalid_argument("window sums: one output a value");
  if (width == 0) throw std::invalid_argument("window sums: a window of no values");
  const std::size_t count = values.size();
  // Rounded up to whole vectors, so 10 values give 16 sums; the surplus ones are dropped by the
  // final copy.
  const std::size_t whole = (count + kLanes8 - 1) / kLanes8 * kLanes8;
  std::vector<double> padded(whole + lead + width + kLanes8, 0.0);
  std::fill_n(padded.begin(), lead, before);
  // Value i lands at lead + i, so the window of output i starts at padded[i].
  std::copy(values.begin(), values.end(), padded.begin() + static_cast<std::ptrdiff_t>(lead));
  std::vector<double> sums(whole);
  activeCellKernels().paddedSums(padded.data(), width, whole, sums.data());
  std::copy_n(sums.begin(), count, out.begin());
}

void windowEnergies(std::span<const std::int16_t> samples, std::size_t cellSamples, std::size_t windowSamples,
                    std::size_t lead, std::span<double> out) {
  // lead > 0 must be tested before the remainders, which would otherwise divide by zero.
  const bool fits = cellSamples > 0 && lead > 0 && cellSamples % lead == 0 && windowSamples % lead == 0;
  if (!fits) throw std::invalid_argument("window energies: cells and windows must be whole leads");
  const std::size_t cells = (samples.size() + cellSamples - 1) / cellSamples;
  if (out.size() != cells) throw std::invalid_argument("window energies: one output a cell");
  // The energies of the stretches of `lead` samples, the first one `lead` before sample 0 (none
  // there): whole numbers, exact in 64 bits.
  const std::size_t perCell = cellSamples / lead;
  const std::size_t perWindow = windowSamples / lead;
  // parts[0] stays 0 for the stretch before sample 0. With cells of 4, windows of 6 and a lead of
  // 2, cell 1 adds parts[2] to parts[4], samples 2 to 7.
  std::vector<std::int64_t> parts(cells * perCell + perWindow + 1, 0);
  activeCellKernels().squaredParts(samples.data(), samples.size(), lead, parts.data() + 1);
  for (std::size_t c = 0; c < cells; ++c) {
    std::int64_t total = 0;
    for (std::size_t k = 0; k < perWindow; ++k) total += parts[c * perCell + k];
    out[c] = static_cast<double>(total);
  }
}

void slidingExtremes(std::span<const double> values, std::size_t window, bool largest, std::span<double> out) {
  if (window == 0) throw std::invalid_argument("sliding extremes: a window of no values");
  // Compared first because the unsigned subtraction would wrap for a window longer than the
  // values.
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
