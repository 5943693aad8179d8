// HarmonicGrid: the fast path's harmonic scoring, giving the same voiced,
// score, f0 and harmonicCount as PitchAnalyzer::scoreFrame to the last bit.
//
// What does not depend on the frame is prepared once per call: the bin of
// every harmonic of every candidate (round(m * c), as scoreFrame places it),
// and each harmonic's three possible fundamental estimates (peak at k-1, k or
// k+1, times binWidth, divided by m). Per frame, every 3-bin window level is
// computed once, side by side, from every bin's peak value (which also says
// where a window's peak lies), and every probed bin's prominence from them; the candidates then only look these up and sum
// their scores, several candidates side by side (one per vector lane in the
// wider builds), each in the plain order, adding +0.0 for a harmonic that is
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

#include "pitch/grid_kernel_args.h"
#include "pitch/pitch_analyzer.h"

namespace korvanel {

// out[i] = x[i] / 3.0 for i < count, correctly rounded, by the code that
// forms the window levels' means in the active kernel build (some builds
// avoid the divider), so that it can be checked on its own.
void thirdsOf(const double* x, double* out, std::int32_t count);

class HarmonicGrid {
 public:
  explicit HarmonicGrid(const PitchAnalyzer& analyzer);
  // The kernels' tables point into the grid's own arrays: moving keeps
  // them, a copy would not.
  HarmonicGrid(const HarmonicGrid&) = delete;
  HarmonicGrid& operator=(const HarmonicGrid&) = delete;
  HarmonicGrid(HarmonicGrid&&) = default;
  HarmonicGrid& operator=(HarmonicGrid&&) = default;

  // Spectrum entries the scoring reads: [first, second).
  std::pair<std::int32_t, std::int32_t> binsRead() const;

  // Probed bins the probe's range guard lets through: [first, second].
  std::pair<std::int32_t, std::int32_t> probedRange() const;

  PitchEstimate scoreFrame(const double* spectrum);

 private:
  // Every candidate's harmonics, as the plain scoring places them.
  struct Harmonics {
    std::vector<std::int32_t> counts;  // nh per candidate (may be <= 0)
    std::vector<std::int32_t> first;   // per candidate: index of its first harmonic below
    std::vector<std::int32_t> bins;    // expected bin k of each harmonic
    std::vector<double> estimates;     // per harmonic: p*binWidth/m for p = k-1, k, k+1
    std::int32_t binLo = 0;            // the bins lie in [binLo, binHi]
    std::int32_t binHi = -1;
  };
  // The score pass's candidates, kScoreLanes to a group (ScoreTables).
  struct LaneLayout {
    std::vector<std::int32_t> laneBins;
    std::vector<std::int32_t> groupRows;
    std::vector<std::uint8_t> judgedLanes;
    std::vector<std::int32_t> rowWindows;
    std::vector<std::uint8_t> judgingLanes;
    std::vector<std::int32_t> laneCounts;
  };
  // What one frame's kernels fill.
  struct FrameScratch {
    std::vector<double> prominence;    // by bin - binLo, then kRowWindow zeros
    std::vector<double> windowLevels;  // by window start - windowLo
    std::vector<double> peakValues;    // by bin - windowLo
    std::vector<double> scores;               // by candidate, kScoreLanes per group
    std::vector<std::uint8_t> overThreshold;  // by group
  };

  void layOutScoreLanes();
  void layOutGroup(std::int32_t group, std::int32_t zeroEntry);
  std::int32_t acceptCandidates(const double* peakValues, PitchEstimate& estimate) const;
  std::int32_t peakOffset(const double* peakValues, std::int32_t k) const;
  double fundamentalOf(std::int32_t candidate, const double* peakValues) const;

  std::int32_t candidateCount_ = 0;
  std::int32_t halfSize_ = 0;
  double f0Min_ = 0.0;
  double f0Max_ = 0.0;
  Harmonics harmonics_;
  LaneLayout lanes_;
  FrameScratch scratch_;
  FrameTables frameTables_;  // all but the spectrum, set once
  ScoreTables scoreTables_;
};

}  // namespace korvanel
