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
KORVANEL_CELL_CLONES
void load(std::span<const std::int16_t> samples, std::size_t first, std::size_t lanes,
          const std::array<double, kCellSamples>& reversedWindow, Rows& re, Rows& im) {
  const std::size_t start = first * kCellSamples;
  if (lanes == kLanes && start + kLanes * kCellSamples <= samples.size()) {
    const std::int16_t* cells = samples.data() + start;
    for (std::size_t j = 0; j < kCellSamples; ++j) {
      const std::int16_t* at = cells + kBitReversed[j];
      for (std::size_t l = 0; l < kLanes; ++l) re[j][l] = static_cast<double>(at[l * kCellSamples]) * reversedWindow[j];
    }
  } else {
    for (std::size_t j = 0; j < kCellSamples; ++j) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        const std::size_t at = start + l * kCellSamples + kBitReversed[j];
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

// One butterfly on eight lanes: (e, o) becomes (e + t, e - t), t = o times the twiddle (c, s).
KORVANEL_LANES void butterfly(Lane8& er, Lane8& ei, Lane8& orr, Lane8& oi, const Lane8& c, const Lane8& s) {
  const Lane8 tr = orr * c - oi * s;
  const Lane8 ti = orr * s + oi * c;
  orr = er - tr;
  oi = ei - ti;
  er = er + tr;
  ei = ei + ti;
}

// The stages of half sizes m and 2 m at once: each four values that the two stages' butterflies
// join (at j, j + m, j + 2 m and j + 3 m of a block of 4 m) are held in registers through both,
// each butterfly the one the stages give it.
KORVANEL_CELL_CLONES
void twoStages(Rows& re, Rows& im, std::size_t m, const double* cosines, const double* sines) {
  const std::size_t stride = kHalf / m;
  const std::size_t wider = stride / 2;
  for (std::size_t block = 0; block < kCellSamples; block += 4 * m) {
    for (std::size_t j = 0; j < m; ++j) {
      const Lane8 c1 = splat8(cosines[j * stride]);
      const Lane8 s1 = splat8(sines[j * stride]);
      const Lane8 c2 = splat8(cosines[j * wider]);
      const Lane8 s2 = splat8(sines[j * wider]);
      const Lane8 c3 = splat8(cosines[(j + m) * wider]);
      const Lane8 s3 = splat8(sines[(j + m) * wider]);
      const std::size_t at[4] = {block + j, block + j + m, block + j + 2 * m, block + j + 3 * m};
      for (std::size_t l = 0; l < kLanes; l += kLanes8) {
        Lane8 r[4];
        Lane8 i[4];
        for (std::size_t q = 0; q < 4; ++q) {
          r[q] = load8(re[at[q]].data() + l);
          i[q] = load8(im[at[q]].data() + l);
        }
        butterfly(r[0], i[0], r[1], i[1], c1, s1);
        butterfly(r[2], i[2], r[3], i[3], c1, s1);
        butterfly(r[0], i[0], r[2], i[2], c2, s2);
        butterfly(r[1], i[1], r[3], i[3], c3, s3);
        for (std::size_t q = 0; q < 4; ++q) {
          store8(re[at[q]].data() + l, r[q]);
          store8(im[at[q]].data() + l, i[q]);
        }
      }
    }
  }
}

// The last stage (half size 64) alone.
KORVANEL_CELL_CLONES
void lastStage(Rows& re, Rows& im, const double* cosines, const double* sines) {
  for (std::size_t j = 0; j < kHalf; ++j) {
    const Lane8 c = splat8(cosines[j]);
    const Lane8 s = splat8(sines[j]);
    for (std::size_t l = 0; l < kLanes; l += kLanes8) {
      Lane8 er = load8(re[j].data() + l);
      Lane8 ei = load8(im[j].data() + l);
      Lane8 orr = load8(re[j + kHalf].data() + l);
      Lane8 oi = load8(im[j + kHalf].data() + l);
      butterfly(er, ei, orr, oi, c, s);
      store8(re[j].data() + l, er);
      store8(im[j].data() + l, ei);
      store8(re[j + kHalf].data() + l, orr);
      store8(im[j + kHalf].data() + l, oi);
    }
  }
}

// The seven stages: half sizes 1 and 2, 4 and 8, 16 and 32 in pairs, then 64.
void transform(Rows& re, Rows& im, const double* cosines, const double* sines) {
  static_assert(kCellSamples == 128, "the stages are paired for 128 points");
  for (std::size_t m = 1; m < kHalf; m *= 4) twoStages(re, im, m, cosines, sines);
  lastStage(re, im, cosines, sines);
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
