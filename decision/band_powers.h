// The power of each 8 ms cell (128 samples from sample 0, the last one
// padded with zeros) in bands of its spectrum, by one stated arithmetic that
// numpy reproduces (korvanel_tools.refine.speech_model): the samples times
// the window, in bit-reversed order, through the seven radix-2
// decimation-in-time stages of a 128-point complex DFT, every butterfly
//   t = (o.re * c - o.im * s, o.re * s + o.im * c);  e + t, e - t
// with (c, s) = (cosines[j * 64 / m], sines[j * 64 / m]) for element j of a
// half of size m; each bin's power re * re + im * im; a band's power the sum
// of its bins' from the lowest. The caller supplies the window and the
// twiddles, so that no transcendental is computed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvanel::decision {

inline constexpr std::size_t kCellSamples = 128;
inline constexpr std::size_t kSpectrumBins = kCellSamples / 2 + 1;

struct SpectrumTables {
  std::span<const double> window;   // kCellSamples values
  std::span<const double> cosines;  // kCellSamples / 2 values: cos(2 pi t / 128)
  std::span<const double> sines;    // kCellSamples / 2 values: -sin(2 pi t / 128)
  std::span<const std::int64_t> edges;  // first bin of each band, then the end of the last (rising)
};

// Cells of `samples`: ceil(size / kCellSamples).
std::size_t cellCount(std::size_t samples);

// out[cell * bands + band]; out holds cellCount(samples.size()) * (edges.size() - 1) values.
// Throws std::invalid_argument on tables of the wrong sizes or edges outside the spectrum.
void bandPowers(std::span<const std::int16_t> samples, const SpectrumTables& tables, std::span<double> out);

}  // namespace korvanel::decision
