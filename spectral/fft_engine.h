// FftEngine: the spectral front end's transform, window and spectra.
//
// Conventions of `transform`: forward DFT, exponent sign -1, unscaled
// (X[k] = sum_t x[t] e^{-2 pi i k t / N}, no division by N), natural output
// order, in place on the caller's arrays, N = 2 * halfSize a power of two.
// The algorithm is radix-2 decimation in frequency whose twiddle factors are
// built by repeated rotation (one complex multiply per butterfly group),
// followed by a bit-reversal reordering.
//
//   FftEngine fft(1024);               // N = 2048
//   fft.transform(re, im);             // re, im: at least N entries
//   double norm = fft.spectrumNorm(fft.magnitudes);
//   // fft.normSpectrum[0] == norm, [k] == magnitudes[k] / norm
//
// Every value is a 64-bit float and every operation runs in a fixed order, so
// the results are reproducible to the last bit (build with -ffp-contract=off).
#pragma once

#include <cstdint>

#include "config/arrays.h"

namespace korvanel {

struct FftEngine {
  std::int32_t halfSize = 0;  // n: number of magnitude bins
  std::int32_t fftSize = 0;   // N = 2n: transform and frame length
  // Indexed by the half-span c of a butterfly stage: entry c holds the
  // rotation e^{-i pi / c} (as cos and +sin); entry 0 is unused.
  Float64Array cosTable;
  Float64Array sinTable;
  Float64Array magnitudes;    // n entries, bins 0..n-1 of the last frame
  Float64Array normSpectrum;  // empty, then n entries: [0] norm, [k] mag/norm
  Float64Array window;        // periodic 4-term Blackman-Harris, N entries

  // Throws std::invalid_argument unless halfSize is a power of two >= 1.
  explicit FftEngine(std::int32_t halfSize);

  // In-place unscaled forward DFT of the first N entries of re + i*im.
  void transform(Float64Array& re, Float64Array& im) const;

  // Euclidean norm of mags[1..n-1]; rewrites normSpectrum (see above).
  // A zero norm leaves entries 1..n-1 as the previous call left them.
  double spectrumNorm(const Float64Array& mags);
};

// Window coefficients and the multiples of pi they are built from.
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kSixPi = 18.84955592153876;
inline constexpr double kWindowA0 = 0.35875;
inline constexpr double kWindowA1 = 0.48829;
inline constexpr double kWindowA2 = 0.14128;
inline constexpr double kWindowA3 = 0.01168;

}  // namespace korvanel
