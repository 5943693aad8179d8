/*
 * Prepares the rotation tables and window at construction, after which transform only reads the
 * engine, while spectrumNorm overwrites normSpectrum on each call. Neither applies the window or
 * forms magnitudes; that is left to the caller. The butterflies leave the bins in bit-reversed
 * order, which a closing swap pass undoes.
 */
#include "spectral/fft_engine.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "spectral/spectral_tables.h"

namespace korvanel {
namespace {

bool isPowerOfTwo(std::int32_t value) { return value >= 1 && (value & (value - 1)) == 0; }

// Bit-reversal permutation; the last entry is its own image and never moves.
void reorderBitReversed(Float64Array& re, Float64Array& im, std::int32_t fftSize, std::int32_t halfSize) {
  std::int32_t j = 0;
  // Stopping one short also matters for j: once it is all ones, m would fall to 0 and the inner
  // loop would never end.
  for (std::int32_t i = 0; i < fftSize - 1; ++i) {
    if (i > j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
    // Adds one to j from the top bit down, carrying towards lower bits: for fftSize 8, j runs 0,
    // 4, 2, 6, 1, 5, 3, 7.
    std::int32_t m = halfSize;
    while (j >= m) {
      j -= m;
      m /= 2;
    }
    j += m;
  }
}

}  // namespace

FftEngine::FftEngine(std::int32_t half) {
  // The cap keeps fftSize at 2^30 or less; doubling 2^30 would overflow int32.
  if (!isPowerOfTwo(half) || half > (1 << 29)) {
    throw std::invalid_argument("FFT half size must be a power of two, got " + std::to_string(half));
  }
  halfSize = half;
  fftSize = 2 * half;
  sinTable.assign(fftSize, 0.0);
  cosTable.assign(fftSize, 0.0);
  magnitudes.assign(halfSize, 0.0);
  window.assign(fftSize, 0.0);
  fillEngineTables(halfSize, cosTable, sinTable, window);
}

void FftEngine::transform(Float64Array& re, Float64Array& im) const {
  const std::int32_t n = fftSize;
  for (std::int32_t span = n; span >= 2; span /= 2) {
    const std::int32_t half = span / 2;
    const double stepCos = cosTable[half];
    const double stepSin = sinTable[half] * -1.0;
    double wr = 1.0;
    double wi = 0.0;
    for (std::int32_t k = 0; k < half; ++k) {
      for (std::int32_t g = k; g < n; g += span) {
        const double ar = re[g], ai = im[g];
        const double br = re[g + half], bi = im[g + half];
        const double dr = ar - br;
        const double di = ai - bi;
        re[g + half] = dr * wr - di * wi;
        im[g + half] = dr * wi + di * wr;
        re[g] = ar + br;
        im[g] = ai + bi;
      }
      // Both parts need the old wr and wi. BatchSpectra's twiddles repeat this rotation, so
      // regrouping it here would break their bit-for-bit agreement.
      const double nextWr = stepCos * wr - stepSin * wi;
      const double nextWi = wi * stepCos + stepSin * wr;
      wr = nextWr;
      wi = nextWi;
    }
  }
  reorderBitReversed(re, im, fftSize, halfSize);
}

double FftEngine::spectrumNorm(const Float64Array& mags) {
  double sum = 0.0;
  for (std::int32_t k = 1; k < halfSize; ++k) sum = sum + mags[k] * mags[k];
  normSpectrum.resize(halfSize, 0.0);
  double norm = 0.0;
  // A NaN sum fails this test too and gives norm 0.0. Magnitudes 9, 3, 4, 0 give sum 25 and
  // normSpectrum 5, 0.6, 0.8, 0.
  if (sum > 0.0) {
    norm = std::sqrt(sum);
    for (std::int32_t k = 1; k < halfSize; ++k) normSpectrum[k] = mags[k] / norm;
  }
  normSpectrum[0] = norm;
  return norm;
}

}  // namespace korvanel
