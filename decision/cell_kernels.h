// The cell decision's vector kernels, for one build (Isa: a lane-type record
// of simd/isa_<isa>.h, here only a name): the band powers' transform, the
// network's window sums, maxima and log-odds, the decision's window sums and
// vibrato's correlations, each the arithmetic its driver states
// (decision/*.h), eight cells a Lane8. Every function here is a member of
// CellKernel<Isa> or always inlined, so each build's copy is its own
// (compiled for its instruction set by decision/cell_kernels_<isa>.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "decision/cell_kernel_args.h"
#include "decision/lane8.h"

namespace korvanel::decision {

constexpr std::array<std::size_t, kCellSamples> bitReversedOrder() {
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

template <typename Isa>
struct CellKernel {
  static constexpr std::size_t kHalf = kCellSamples / 2;
  static constexpr std::array<std::size_t, kCellSamples> kBitReversed = bitReversedOrder();
  using Rows = std::array<std::array<double, kBandLanes>, kCellSamples>;

  // Windowed samples of `lanes` cells from `first`, in bit-reversed order (zero past the end).
  static void loadCells(const BandArgs& a, std::size_t first, std::size_t lanes, const double* reversedWindow,
                        Rows& re, Rows& im) {
    const std::size_t start = first * kCellSamples;
    if (lanes == kBandLanes && start + kBandLanes * kCellSamples <= a.size) {
      const std::int16_t* cells = a.samples + start;
      for (std::size_t j = 0; j < kCellSamples; ++j) {
        const std::int16_t* at = cells + kBitReversed[j];
        for (std::size_t l = 0; l < kBandLanes; ++l) {
          re[j][l] = static_cast<double>(at[l * kCellSamples]) * reversedWindow[j];
        }
      }
    } else {
      for (std::size_t j = 0; j < kCellSamples; ++j) {
        for (std::size_t l = 0; l < kBandLanes; ++l) {
          const std::size_t at = start + l * kCellSamples + kBitReversed[j];
          const double sample = l < lanes && at < a.size ? static_cast<double>(a.samples[at]) : 0.0;
          re[j][l] = sample * reversedWindow[j];
        }
      }
    }
    for (auto& row : im) row.fill(0.0);
  }

  // Each band's power, the sum of its bins' from the lowest, for every lane.
  static void sumBands(const Rows& re, const Rows& im, const BandArgs& a, double* totals) {
    std::array<std::array<double, kBandLanes>, kSpectrumBins> power;
    for (std::size_t k = 0; k < kSpectrumBins; ++k) {
      for (std::size_t l = 0; l < kBandLanes; ++l) power[k][l] = re[k][l] * re[k][l] + im[k][l] * im[k][l];
    }
    for (std::size_t b = 0; b < a.bands; ++b) {
      const auto low = static_cast<std::size_t>(a.edges[b]);
      const auto high = static_cast<std::size_t>(a.edges[b + 1]);
      double* total = totals + b * kBandLanes;
      for (std::size_t l = 0; l < kBandLanes; ++l) total[l] = power[low][l];
      for (std::size_t k = low + 1; k < high; ++k) {
        for (std::size_t l = 0; l < kBandLanes; ++l) total[l] += power[k][l];
      }
    }
  }

  // One butterfly on eight lanes: (e, o) becomes (e + t, e - t), t = o times the twiddle (c, s).
  KORVANEL_LANES static void butterfly(Lane8& er, Lane8& ei, Lane8& orr, Lane8& oi, const Lane8& c, const Lane8& s) {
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
  static void twoStages(Rows& re, Rows& im, std::size_t m, const double* cosines, const double* sines) {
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
        for (std::size_t l = 0; l < kBandLanes; l += kLanes8) {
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
  static void lastStage(Rows& re, Rows& im, const double* cosines, const double* sines) {
    for (std::size_t j = 0; j < kHalf; ++j) {
      const Lane8 c = splat8(cosines[j]);
      const Lane8 s = splat8(sines[j]);
      for (std::size_t l = 0; l < kBandLanes; l += kLanes8) {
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
  static void transform(Rows& re, Rows& im, const double* cosines, const double* sines) {
    static_assert(kCellSamples == 128, "the stages are paired for 128 points");
    for (std::size_t m = 1; m < kHalf; m *= 4) twoStages(re, im, m, cosines, sines);
    lastStage(re, im, cosines, sines);
  }

  static void bandPowers(const BandArgs& a) {
    double reversedWindow[kCellSamples];
    for (std::size_t j = 0; j < kCellSamples; ++j) reversedWindow[j] = a.window[kBitReversed[j]];
    Rows re;
    Rows im;
    double totals[kSpectrumBins * kBandLanes];
    const std::size_t cells = (a.size + kCellSamples - 1) / kCellSamples;
    for (std::size_t first = 0; first < cells; first += kBandLanes) {
      const std::size_t lanes = cells - first < kBandLanes ? cells - first : kBandLanes;
      loadCells(a, first, lanes, reversedWindow, re, im);
      transform(re, im, a.cosines, a.sines);
      sumBands(re, im, a, totals);
      for (std::size_t l = 0; l < lanes; ++l) {
        for (std::size_t b = 0; b < a.bands; ++b) a.out[(first + l) * a.bands + b] = totals[b * kBandLanes + l];
      }
    }
  }

  // kGroup chunks of eight at a time: their sums are independent chains of additions, which the
  // processor overlaps.
  template <std::size_t kGroup>
  KORVANEL_LANES static void windowSums(const double* p, std::size_t width, std::size_t count, double* out) {
    std::size_t at = 0;
    for (; at + kGroup * kLanes8 <= count; at += kGroup * kLanes8) {
      Lane8 sum[kGroup];
      for (std::size_t g = 0; g < kGroup; ++g) sum[g] = load8(p + at + g * kLanes8);
      for (std::size_t k = 1; k < width; ++k) {
        for (std::size_t g = 0; g < kGroup; ++g) sum[g] += load8(p + at + g * kLanes8 + k);
      }
      for (std::size_t g = 0; g < kGroup; ++g) store8(out + at + g * kLanes8, sum[g]);
    }
    for (; at < count; at += kLanes8) {
      Lane8 sum = load8(p + at);
      for (std::size_t k = 1; k < width; ++k) sum += load8(p + at + k);
      store8(out + at, sum);
    }
  }

  static void centredSums(const double* padded, std::size_t half, std::size_t offset, std::size_t cells, double* out) {
    windowSums<8>(padded + offset - half, 2 * half + 1, cells, out);
  }

  static void paddedSums(const double* padded, std::size_t width, std::size_t count, double* out) {
    windowSums<4>(padded, width, count, out);
  }

  static void centredMaxima(const double* padded, double* out) {
    const double* p = padded + kNetworkPad - kFlagContext;
    for (std::size_t at = 0; at < kNetworkBlock; at += kLanes8) {
      Lane8 top = load8(p + at);
      for (std::size_t k = 1; k <= 2 * kFlagContext; ++k) top = larger8(top, load8(p + at + k));
      store8(out + at, top);
    }
  }

  // kChunk cells at a time, each unit's sum held in registers over the features.
  static void blockLogits(const LogitWeights& w, double* rows, double* out) {
    const std::size_t units = w.units;
    for (std::size_t k = 0; k < w.features; ++k) {
      double* row = rows + k * kNetworkBlock;
      const double mean = w.mean[k];
      const double scale = w.scale[k];
      for (std::size_t l = 0; l < kNetworkBlock; ++l) row[l] = (row[l] - mean) / scale;
    }
    const double* hidden = w.hidden;
    // kTile chunks of cells by kTile units at a time: each feature's row loaded once for the
    // units and each weight once for the chunks, kTile * kTile independent chains of additions,
    // each unit's sum in feature order; the output adds the units in their order.
    constexpr std::size_t kTile = 4;
    static_assert(kNetworkBlock % (kTile * kLanes8) == 0);
    for (std::size_t at = 0; at < kNetworkBlock; at += kTile * kLanes8) {
      Lane8 logit[kTile];
      for (std::size_t c = 0; c < kTile; ++c) logit[c] = splat8(w.outputBias);
      std::size_t u = 0;
      for (; u + kTile <= units; u += kTile) {
        Lane8 sum[kTile][kTile];  // [unit][chunk]
        for (std::size_t g = 0; g < kTile; ++g) {
          for (std::size_t c = 0; c < kTile; ++c) sum[g][c] = splat8(w.hiddenBias[u + g]);
        }
        for (std::size_t k = 0; k < w.features; ++k) {
          Lane8 x[kTile];
          for (std::size_t c = 0; c < kTile; ++c) x[c] = load8(rows + k * kNetworkBlock + at + c * kLanes8);
          for (std::size_t g = 0; g < kTile; ++g) {
            const Lane8 weight = splat8(hidden[k * units + u + g]);
            for (std::size_t c = 0; c < kTile; ++c) sum[g][c] += weight * x[c];
          }
        }
        for (std::size_t g = 0; g < kTile; ++g) {
          const Lane8 weight = splat8(w.output[u + g]);
          for (std::size_t c = 0; c < kTile; ++c) logit[c] += rectified8(sum[g][c]) * weight;
        }
      }
      for (; u < units; ++u) {
        for (std::size_t c = 0; c < kTile; ++c) {
          Lane8 sum = splat8(w.hiddenBias[u]);
          for (std::size_t k = 0; k < w.features; ++k) {
            sum += splat8(hidden[k * units + u]) * load8(rows + k * kNetworkBlock + at + c * kLanes8);
          }
          logit[c] += rectified8(sum) * splat8(w.output[u]);
        }
      }
      for (std::size_t c = 0; c < kTile; ++c) store8(out + at + c * kLanes8, logit[c]);
    }
  }

  static void squaredParts(const std::int16_t* samples, std::size_t size, std::size_t lead, std::int64_t* parts) {
    for (std::size_t start = 0, part = 0; start < size; start += lead, ++part) {
      const std::size_t end = size - start < lead ? size : start + lead;
      std::int64_t energy = 0;
      for (std::size_t i = start; i < end; ++i) energy += std::int32_t{samples[i]} * samples[i];
      parts[part] = energy;
    }
  }

  // Eight cells at a time, lane l cell j + l.
  static void vibratoCentre(const double* motion, std::size_t first, double* centred, double* energies) {
    for (std::size_t j = 0; j < kVibratoWindows; j += kLanes8) {
      const double* from = motion + first + j - kVibratoWindow;
      Lane8 total = load8(from);
      for (std::size_t i = 1; i < kVibratoWidth; ++i) total += load8(from + i);
      const Lane8 mean = total / splat8(static_cast<double>(kVibratoWidth));
      Lane8 energy = splat8(0.0);
      for (std::size_t i = 0; i < kVibratoWidth; ++i) {
        const Lane8 x = load8(from + i) - mean;
        store8(centred + i * kVibratoWindows + j, x);
        energy = i == 0 ? x * x : energy + x * x;
      }
      store8(energies + j, energy + splat8(1e-12));
    }
  }

  static void vibratoLowest(const double* centred, const double* energies, double* out) {
    for (std::size_t j = 0; j < kVibratoBlock; j += kLanes8) {
      Lane8 products[kVibratoLags];
      for (std::size_t lag = 0; lag < kVibratoLags; ++lag) {
        products[lag] = load8(centred + j) * load8(centred + j + kShortestHalfPeriod + lag);
      }
      for (std::size_t i = 1; i < kVibratoWidth; ++i) {
        const Lane8 x = load8(centred + i * kVibratoWindows + j);
        for (std::size_t lag = 0; lag < kVibratoLags; ++lag) {
          products[lag] += x * load8(centred + i * kVibratoWindows + j + kShortestHalfPeriod + lag);
        }
      }
      const Lane8 own = load8(energies + j);
      Lane8 worst = splat8(std::numeric_limits<double>::infinity());
      for (std::size_t lag = 0; lag < kVibratoLags; ++lag) {
        const Lane8 r = products[lag] / sqrt8(own * load8(energies + j + kShortestHalfPeriod + lag));
        worst = smaller8(worst, r);
      }
      store8(out + j, worst);
    }
  }

  static constexpr CellKernels kSet{&bandPowers,   &centredSums,  &centredMaxima, &blockLogits,
                                    &paddedSums,   &squaredParts, &vibratoCentre, &vibratoLowest};
};

}  // namespace korvanel::decision
