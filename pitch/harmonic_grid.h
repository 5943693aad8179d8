// HarmonicGrid: the fast path's harmonic scoring, giving the same voiced,
// score, f0 and harmonicCount as PitchAnalyzer::scoreFrame to the last bit.
//
// What does not depend on the frame is prepared once per call: the bin of
// every harmonic of every candidate (round(m * c), as scoreFrame places it),
// and each harmonic's three possible fundamental estimates (peak at k-1, k or
// k+1, times binWidth, divided by m). Per frame, every 3-bin window level is
// computed once, side by side, with where its peak lies, and every probed
// bin's prominence from them; the candidates then only look these up and sum
// their scores, several candidates side by side (one per vector lane in the
// AVX-512 build), each in the plain order, adding +0.0 for a harmonic that is
// not accepted (which leaves the non-negative sums unchanged). Only the
// candidate accepted last has its fundamental summed, by the same take
// decisions in the same order: no other candidate's fundamental reaches the
// result, and only accepted candidates read where their peaks lie.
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

inline constexpr std::int32_t kScoreLanes = 8;
inline constexpr std::int32_t kRowWindow = 16;  // two vectors; prominence has this many zeros past the last bin

// out[i] = x[i] / 3.0 for i < count, correctly rounded, by the code that
// forms the window levels' means in the active kernel build (some builds
// avoid the divider), so that it can be checked on its own.
void thirdsOf(const double* x, double* out, std::int32_t count);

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
  // The score pass takes candidates kScoreLanes at a time, one per lane. Row
  // h of group g (rows groupRows[g] .. groupRows[g+1]-1) holds each lane's
  // harmonic h+1 as an index into prominence, or the index of its last,
  // always-zero entry where the candidate has no such harmonic.
  std::vector<std::int32_t> laneBins;      // by row * kScoreLanes + lane
  std::vector<std::int32_t> groupRows;     // group count + 1 entries
  std::vector<std::uint8_t> judgedLanes;   // by row: lanes that judge harmonic (row number), if judging at all
  std::vector<std::int32_t> rowWindows;    // by row: first of kRowWindow prominences holding it, or -1
  std::vector<std::uint8_t> judgingLanes;  // by group: lanes with three harmonics or more
  std::vector<std::int32_t> laneCounts;    // by group * kScoreLanes + lane: nh, 0 past the last candidate
  // Per-frame tables, indexed by bin - binLo (prominence has zero entries after).
  std::vector<double> scores;                // by candidate, kScoreLanes per group
  std::vector<std::uint8_t> overThreshold;   // by group: lanes whose score exceeds scoreThreshold
  std::vector<double> prominence;
  std::vector<double> windowLevels;      // by window start - (first probed bin - 4)
  std::vector<double> windowCodes;       // for the window as a centre: 0, 1, 2 for a peak at its first,
                                         // second, third bin (or none: 1)

  explicit HarmonicGrid(const PitchAnalyzer& analyzer);

  // Spectrum entries the scoring reads: [first, second).
  std::pair<std::int32_t, std::int32_t> binsRead() const;

  // Probed bins the probe's range guard lets through: [first, second].
  std::pair<std::int32_t, std::int32_t> probedRange() const;

  PitchEstimate scoreFrame(const double* spectrum);
};

}  // namespace korvanel
