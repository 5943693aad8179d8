/*
 * Computes the cosine, sine, window and twiddle tables for a half size, and keeps one process-wide
 * set for the half size of a default SadConfig. The fill functions copy from that set when the
 * requested half size matches and otherwise compute straight into the caller's spans. Twiddles are
 * derived from the cosine and sine tables, so those must be filled first.
 */
#include "spectral/spectral_tables.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "config/sad_config.h"
#include "spectral/fft_engine.h"

namespace korvanel {
namespace {

inline constexpr std::int32_t kSharedHalfSize = SadConfig{}.halfSize;
inline constexpr std::int32_t kSharedFftSize = 2 * kSharedHalfSize;

// Dividing by n, not n - 1, makes the window periodic. At i = n / 2 the cosines are -1, 1 and -1,
// so the four constants add up.
double windowValue(std::int32_t i, std::int32_t n) {
  const double x = static_cast<double>(i);
  const double size = static_cast<double>(n);
  return kWindowA0 - std::cos((x * kTwoPi) / size) * kWindowA1 +
         std::cos((x * kFourPi) / size) * kWindowA2 - std::cos((x * kSixPi) / size) * kWindowA3;
}

// In static storage, so that the first call allocates nothing more than
// later ones and nothing is left to release at exit.
struct SharedTables {
  std::array<double, kSharedFftSize> cosTable{};
  std::array<double, kSharedFftSize> sinTable{};
  std::array<double, kSharedFftSize> window{};
  std::array<double, kSharedFftSize> twiddleRe{};
  std::array<double, kSharedFftSize> twiddleIm{};

  SharedTables() {
    computeEngineTables(kSharedHalfSize, cosTable, sinTable, window);
    computeTwiddles(kSharedHalfSize, cosTable, sinTable, twiddleRe, twiddleIm);
  }
};

// Built by the first caller; a function-local static's initialisation is
// thread-safe, and the tables are never written after it.
const SharedTables& sharedTables() {
  static const SharedTables tables;
  return tables;
}

// Writes from.size() entries without checking the target, so the caller's span must hold at least
// that many.
void copy(std::span<const double> from, std::span<double> to) { std::copy(from.begin(), from.end(), to.begin()); }

}  // namespace

void computeEngineTables(std::int32_t halfSize, std::span<double> cosTable, std::span<double> sinTable,
                         std::span<double> window) {
  const std::int32_t fftSize = 2 * halfSize;
  cosTable[0] = 0.0;
  sinTable[0] = 0.0;
  for (std::int32_t c = 1; c < fftSize; ++c) {
    const double angle = kPi / static_cast<double>(c);
    sinTable[c] = std::sin(angle);
    cosTable[c] = std::cos(angle);
  }
  for (std::int32_t i = 0; i < fftSize; ++i) window[i] = windowValue(i, fftSize);
}

void computeTwiddles(std::int32_t halfSize, std::span<const double> cosTable, std::span<const double> sinTable,
                     std::span<double> twiddleRe, std::span<double> twiddleIm) {
  twiddleRe[0] = 0.0;
  twiddleIm[0] = 0.0;
  // Stage half fills entries half to 2 * half - 1: with halfSize 4 the stages write 4 to 7, 2 to
  // 3, then 1. A half size that is no power of two would leave gaps: 6 writes 6 to 11, 3 to 5 and
  // 1, but not 2.
  for (std::int32_t half = halfSize; half >= 1; half /= 2) {
    const double stepCos = cosTable[half];
    const double stepSin = sinTable[half] * -1.0;
    double wr = 1.0;
    double wi = 0.0;
    for (std::int32_t k = 0; k < half; ++k) {
      twiddleRe[half + k] = wr;
      twiddleIm[half + k] = wi;
      // Both new values need the old wr and wi, so neither is overwritten until both are computed.
      const double nextWr = stepCos * wr - stepSin * wi;
      const double nextWi = wi * stepCos + stepSin * wr;
      wr = nextWr;
      wi = nextWi;
    }
  }
}

void fillEngineTables(std::int32_t halfSize, std::span<double> cosTable, std::span<double> sinTable,
                      std::span<double> window) {
  if (halfSize != kSharedHalfSize) return computeEngineTables(halfSize, cosTable, sinTable, window);
  const SharedTables& shared = sharedTables();
  copy(shared.cosTable, cosTable);
  copy(shared.sinTable, sinTable);
  copy(shared.window, window);
}

void fillTwiddles(std::int32_t halfSize, std::span<const double> cosTable, std::span<const double> sinTable,
                  std::span<double> twiddleRe, std::span<double> twiddleIm) {
  // On a match the passed cosTable and sinTable are not read.
  if (halfSize != kSharedHalfSize) return computeTwiddles(halfSize, cosTable, sinTable, twiddleRe, twiddleIm);
  const SharedTables& shared = sharedTables();
  copy(shared.twiddleRe, twiddleRe);
  copy(shared.twiddleIm, twiddleIm);
}

}  // namespace korvanel
