#include "decision/band_powers.h"

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <vector>

#include "decision/vector_clones.h"

namespace korvanel::decision {
namespace {

// Cells transformed together, one in each lane of the inner loops.
constexpr std::size_t kLanes = 16;
constexpr std::size_t kHalf = kCellSamples / 2;

using Rows = std::array<std::array<double, kLanes>, kCellSamples>;

constexpr std::array<std::size_t, kCellSamples> bitReversed() {
  std::array<std::size_t, kCellSamples> order{};
  for (std::size_t i = 0; i < kCellSamples; ++i) {
    std::size_t r = 0;
    for (std::size_t bit = 1, mirror = kCellSamples / 2; bit < kCellSamples; bit <<= 1, mirror >>= 1) {
      if ((i & bit) != 0) r |= mirror;
    }
    order[i] = r;
  }
  return order;
}
constexpr std::array<std::size_t, kCellSamples> kBitReversed = bitReversed();

void checkTables(const SpectrumTables& tables) {
  if (tables.window.size() != kCellSamples || tables.cosines.size() != kHalf || tables.sines.size() != kHalf) {
    throw std::invalid_argument("band powers need a 128-point window and 64 twiddles");
  }
  if (tables.edges.size() < 2 || std::adjacent_find(tables.edges.begin(), tables.edges.end(), std::greater_equal<>()) != tables.edges.end() || tables.edges.front() < 0 ||
      tables.edges.back() > static_cast<std::int64_t>(kSpectrumBins)) {
    throw std::invalid_argument("band edges must rise within the 65 bins");
  }
}

// Windowed samples of `lanes` cells from `first`, in bit-reversed order (zero past the end).
void load(std::span<const std::int16_t> samples, std::size_t first, std::size_t lanes,
          const std::array<double, kCellSamples>& reversedWindow, Rows& re, Rows& im) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    const std::size_t start = (first + l) * kCellSamples;
    if (l < lanes && start + kCellSamples <= samples.size()) {
      const std::int16_t* cell = samples.data() + start;
      for (std::size_t j = 0; j < kCellSamples; ++j) re[j][l] = static_cast<double>(cell[kBitReversed[j]]) * reversedWindow[j];
    } else {
      for (std::size_t j = 0; j < kCellSamples; ++j) {
        const std::size_t at = start + kBitReversed[j];
        const double sample = l < lanes && at < samples.size() ? static_cast<double>(samples[at]) : 0.0;
        re[j][l] = sample * reversedWindow[j];
      }
    }
  }
  for (auto& row : im) row.fill(0.0);
}

// Each band's power, the sum of its bins' from the lowest, for every lane.
KORVANEL_CELL_CLONES
void sumBands(const Rows& re, const Rows& im, std::span<const std::int64_t> edges, double* totals) {
  std::array<std::array<double, kLanes>, kSpectrumBins> power;
  for (std::size_t k = 0; k < kSpectrumBins; ++k) {
    for (std::size_t l = 0; l < kLanes; ++l) power[k][l] = re[k][l] * re[k][l] + im[k][l] * im[k][l];
  }
  for (std::size_t b = 0; b + 1 < edges.size(); ++b) {
    const auto low = static_cast<std::size_t>(edges[b]);
    const auto high = static_cast<std::size_t>(edges[b + 1]);
    double* total = totals + b * kLanes;
    for (std::size_t l = 0; l < kLanes; ++l) total[l] = power[low][l];
    for (std::size_t k = low + 1; k < high; ++k) {
      for (std::size_t l = 0; l < kLanes; ++l) total[l] += power[k][l];
    }
  }
}

KORVANEL_CELL_CLONES
void transform(Rows& re, Rows& im, const double* cosines, const double* sines) {
  for (std::size_t m = 1; m < kCellSamples; m <<= 1) {
    const std::size_t stride = kHalf / m;
    for (std::size_t block = 0; block < kCellSamples; block += 2 * m) {
      for (std::size_t j = 0; j < m; ++j) {
        const Lane8 c = splat8(cosines[j * stride]);
        const Lane8 s = splat8(sines[j * stride]);
        double* er = re[block + j].data();
        double* ei = im[block + j].data();
        double* orr = re[block + j + m].data();
        double* oi = im[block + j + m].data();
        for (std::size_t l = 0; l < kLanes; l += kLanes8) {
          const Lane8 xr = load8(orr + l);
          const Lane8 xi = load8(oi + l);
          const Lane8 tr = xr * c - xi * s;
          const Lane8 ti = xr * s + xi * c;
          const Lane8 yr = load8(er + l);
          const Lane8 yi = load8(ei + l);
          store8(er + l, yr + tr);
          store8(ei + l, yi + ti);
          store8(orr + l, yr - tr);
          store8(oi + l, yi - ti);
        }
      }
    }
  }
}

}  // namespace

std::size_t cellCount(std::size_t samples) { return (samples + kCellSamples - 1) / kCellSamples; }

void bandPowers(std::span<const std::int16_t> samples, const SpectrumTables& tables, std::span<double> out) {
  checkTables(tables);
  const std::size_t cells = cellCount(samples.size());
  const std::size_t bands = tables.edges.size() - 1;
  if (out.size() != cells * bands) throw std::invalid_argument("band powers: output of the wrong size");
  std::array<double, kCellSamples> reversedWindow;
  for (std::size_t j = 0; j < kCellSamples; ++j) reversedWindow[j] = tables.window[kBitReversed[j]];
  Rows re;
  Rows im;
  std::vector<double> totals(bands * kLanes);
  for (std::size_t first = 0; first < cells; first += kLanes) {
    const std::size_t lanes = std::min(kLanes, cells - first);
    load(samples, first, lanes, reversedWindow, re, im);
    transform(re, im, tables.cosines.data(), tables.sines.data());
    sumBands(re, im, tables.edges, totals.data());
    for (std::size_t l = 0; l < lanes; ++l) {
      for (std::size_t b = 0; b < bands; ++b) out[(first + l) * bands + b] = totals[b * kLanes + l];
    }
  }
}

}  // namespace korvanel::decision
