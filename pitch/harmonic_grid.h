// HarmonicGrid: the fast path's harmonic scoring, giving the same voiced,
// score, f0 and harmonicCount as PitchAnalyzer::scoreFrame to the last bit.
//
// What does not depend on the frame is prepared once per call: the bin of
// every harmonic of every candidate (round(m * c), as scoreFrame places it),
// and each harmonic's three possible fundamental estimates (peak at k-1, k or
// k+1, times binWidth, divided by m). Per frame, every 3-bin window level is
// computed once, side by side, and every probed bin's prominence and peak
// offset with it; the candidates then only look these up and sum their
// scores, in the plain order, adding +0.0 for a harmonic that is not accepted
// (which leaves the non-negative sums unchanged). Only the candidate accepted
// last has its fundamental summed, by the same take decisions in the same
// order: no other candidate's fundamental reaches the result.
//
// The estimate's prominences and harmonicFreqs arrays are not formed: the
// detection driver reads only voiced, score and f0.
//
//   HarmonicGrid grid(analyzer);                   // once per call
//   auto [lo, hi] = grid.binsRead();               // spectrum bins it reads
//   PitchEstimate e = grid.scoreFrame(spectrum);   // spectrum[lo..hi) valid
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "pitch/pitch_analyzer.h"

namespace korvanel {

struct HarmonicGrid {
  std::int32_t candidateCount = 0;
  std::int32_t halfSize = 0;
  double scoreThreshold = 0.0;
  double f0Min = 0.0;
  double f0Max = 0.0;
  std::vector<std::int32_t> harmonicCounts;  // nh per candidate (may be <= 0)
  std::vector<std::int32_t> firstHarmonic;   // index of its first harmonic below
  std::vector<std::int32_t> harmonicBins;    // expected bin k of each harmonic
  std::vector<double> estimates;             // per harmonic: p*binWidth/m for p = k-1, k, k+1
  std::int32_t binLo = 0;                    // probed bins lie in [binLo, binHi]
  std::int32_t binHi = -1;
  // Per-frame tables, indexed by bin - binLo.
  std::vector<double> prominence;
  std::vector<std::int32_t> peakOffset;  // 0, 1, 2: peak at k-1, k, k+1 (or none: 1)
  std::vector<double> windowLevels;      // by window start - (first probed bin - 4)
  std::vector<double> windowCodes;       // as peakOffset, for the window as a centre

  explicit HarmonicGrid(const PitchAnalyzer& analyzer);

  // Spectrum entries the scoring reads: [first, second).
  std::pair<std::int32_t, std::int32_t> binsRead() const;

  // Probed bins the probe's range guard lets through: [first, second].
  std::pair<std::int32_t, std::int32_t> probedRange() const;

  PitchEstimate scoreFrame(const double* spectrum);
};

}  // namespace korvanel
