// Synthetic test audio for the hardening tests: trains of voiced syllables
// (harmonic complexes whose fundamental glides between two values under a
// half-sine envelope), separated by silence.
//
// A train is built by tiling one period of syllable + gap, so a train of any
// length is exactly periodic in samples; with a period that is a multiple of
// the hop every period is analysed in the same frame alignment.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace korvanel::testing {

struct SyllableShape {
  std::int32_t voicedSamples = 4800;  // 0.3 s
  std::int32_t gapSamples = 1600;     // 0.1 s, well inside the merge distance
  double f0Low = 120.0;               // Hz
  double f0High = 180.0;              // Hz
  double amplitude = 3000.0;
  std::int32_t harmonics = 12;

  std::int32_t period() const { return voicedSamples + gapSamples; }
};

// One syllable followed by its gap; the fundamental rises from f0Low to f0High.
inline std::vector<std::int16_t> syllablePeriod(const SyllableShape& shape) {
  constexpr double kSampleRate = 16000.0;
  constexpr double kTwoPi = 6.283185307179586;
  std::vector<std::int16_t> out(static_cast<std::size_t>(shape.period()), 0);
  double phase = 0.0;
  const double n = static_cast<double>(shape.voicedSamples);
  for (std::int32_t t = 0; t < shape.voicedSamples; ++t) {
    const double f0 = shape.f0Low + (shape.f0High - shape.f0Low) * (static_cast<double>(t) / n);
    phase += kTwoPi * f0 / kSampleRate;
    double x = 0.0;
    for (std::int32_t h = 1; h <= shape.harmonics; ++h) x += std::sin(h * phase) / h;
    const double envelope = std::sin(kTwoPi * 0.5 * static_cast<double>(t) / n);
    out[t] = static_cast<std::int16_t>(std::clamp(shape.amplitude * envelope * x, -32768.0, 32767.0));
  }
  return out;
}

// `lead` samples of silence, `count` syllable periods, `lead` samples of
// silence; at least `minLength` samples long (padded with silence).
inline std::vector<std::int16_t> syllableTrain(std::int32_t count, const SyllableShape& shape = {},
                                               std::int32_t lead = 4800, std::int32_t minLength = 16000) {
  const std::vector<std::int16_t> one = syllablePeriod(shape);
  std::vector<std::int16_t> out(static_cast<std::size_t>(lead), 0);
  out.reserve(static_cast<std::size_t>(lead) * 2 + one.size() * static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  out.resize(out.size() + static_cast<std::size_t>(lead), 0);
  if (out.size() < static_cast<std::size_t>(minLength)) out.resize(static_cast<std::size_t>(minLength), 0);
  return out;
}

inline std::int32_t sampleCount(const std::vector<std::int16_t>& samples) {
  return static_cast<std::int32_t>(samples.size());
}

}  // namespace korvanel::testing
