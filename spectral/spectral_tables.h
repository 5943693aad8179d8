// The values of the spectral front end's fixed tables, which depend on the
// half size n alone (N = 2n entries each):
//   rotation tables  cosTable[c], sinTable[c] = cos, sin of pi / c (entry 0 unused)
//   window           the periodic four-term Blackman-Harris window
//   twiddles         factor k of the stage with half-span c at index c + k,
//                    built by the stage's repeated rotation from 1.0, as
//                    FftEngine::transform builds them
//
// Every engine and batched front end holds its own copy. For the shipped half
// size the values are computed once per process, on first use (safe from any
// thread), and copied from there: a detection call of a second costs the
// trigonometry of its tables as much as a tenth of its own analysis. For any
// other half size they are computed on each call. One function computes
// them either way, so the bits are the same.
//
//   fillEngineTables(n, engine.cosTable, engine.sinTable, engine.window);
//   fillTwiddles(n, engine.cosTable, engine.sinTable, twiddleRe, twiddleIm);
#pragma once

#include <cstdint>
#include <span>

namespace korvanel {

// Each span holds 2 * halfSize entries; halfSize is a power of two.
void fillEngineTables(std::int32_t halfSize, std::span<double> cosTable, std::span<double> sinTable,
                      std::span<double> window);

// cosTable and sinTable as fillEngineTables leaves them.
void fillTwiddles(std::int32_t halfSize, std::span<const double> cosTable, std::span<const double> sinTable,
                  std::span<double> twiddleRe, std::span<double> twiddleIm);

// The same values, computed now whatever the half size: what the shared
// copy must equal.
void computeEngineTables(std::int32_t halfSize, std::span<double> cosTable, std::span<double> sinTable,
                         std::span<double> window);
void computeTwiddles(std::int32_t halfSize, std::span<const double> cosTable, std::span<const double> sinTable,
                     std::span<double> twiddleRe, std::span<double> twiddleIm);

}  // namespace korvanel
