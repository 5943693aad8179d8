// Synthetic 16 kHz test signals, deterministic on every platform: the noise
// comes from a fixed xorshift generator, not from <random>'s distributions,
// whose outputs differ between standard libraries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <vector>

namespace korvanel::testing {

using Pcm = std::vector<std::int16_t>;

inline constexpr double kRate = 16000.0;
inline constexpr double kPi = std::numbers::pi;

// GoogleTest prints a case-table row by its name (bring it into the test's
// namespace with `using testing::PrintTo;`).
template <typename Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Xorshift {
 public:
  explicit Xorshift(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Uniform in [-1, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0; }

 private:
  std::uint64_t state_;
};

inline std::int16_t clampSample(double v) {
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// Appends `seconds` of a harmonic complex (harmonics up to 4 kHz, amplitude
// 1/h, total peak about `amplitude`) whose fundamental moves linearly from
// f0Start to f0End, with 10 ms raised-cosine edges.
inline void appendHarmonic(Pcm& pcm, double seconds, double f0Start, double f0End, double amplitude) {
  const auto count = static_cast<std::int32_t>(seconds * kRate);
  const std::int32_t edge = 160;
  double phase = 0.0;
  for (std::int32_t t = 0; t < count; ++t) {
    const double f0 = f0Start + (f0End - f0Start) * t / count;
    phase += 2.0 * kPi * f0 / kRate;
    double v = 0.0;
    double norm = 0.0;
    for (int h = 1; h * f0 < 4000.0; ++h) {
      v += std::sin(h * phase) / h;
      norm += 1.0 / h;
    }
    double gain = 1.0;
    if (t < edge) gain = 0.5 - 0.5 * std::cos(kPi * t / edge);
    if (count - 1 - t < edge) gain = 0.5 - 0.5 * std::cos(kPi * (count - 1 - t) / edge);
    pcm.push_back(clampSample(amplitude * gain * v / norm * 2.0));
  }
}

inline void appendNoise(Pcm& pcm, double seconds, double amplitude, std::uint64_t seed) {
  Xorshift rng(seed);
  const auto count = static_cast<std::int32_t>(seconds * kRate);
  for (std::int32_t t = 0; t < count; ++t) pcm.push_back(clampSample(amplitude * rng.uniform()));
}

inline void appendSilence(Pcm& pcm, double seconds) {
  pcm.insert(pcm.end(), static_cast<std::size_t>(seconds * kRate), 0);
}

}  // namespace korvanel::testing
