// The detector's fixed constants: the parts of the algorithm that are not
// tunables (those are SadConfig's). Each lives here once; the plain and the
// fast paths both read them from here.
#pragma once

#include <cstdint>

namespace korvanel {

// The candidate grid and harmonic scoring (pitch/).
inline constexpr std::int32_t MaxCandidates = 96;  // room in the grid; a configuration asks for 1 .. this many
inline constexpr double kBandEdgeHz = 4000.0;      // harmonics are probed below this frequency
inline constexpr double kMinArrayScore = 0.0001;   // a candidate's score must exceed it to be the frame's best
inline constexpr std::int32_t kWindowBins = 3;     // bins of one window of the peak probe
inline constexpr std::int32_t kProbeReach = 5;     // the probe of bin k reads bins k-5 .. k+5

// Runs and segments (segmentation/), in samples.
inline constexpr std::int32_t kGapLimit = 2000;      // loud unvoiced samples that end a run
inline constexpr std::int32_t kRunSpan = 700;        // minimum span of a run, and a segment's start/end margin
inline constexpr std::int32_t kMergeDistance = 4000; // a segment starting this close to the last one extends it
inline constexpr double kLevelWeight = 0.5;          // a merged segment's level: (new mean + old level) * this

// The pitch-track test of a run (segmentation/pitch_track.cpp), in Hz and frames.
inline constexpr double kMinSpreadHz = 10.0;
inline constexpr double kMaxSpreadHz = 100.0;
inline constexpr double kMinMeanStretch = 2.0;

}  // namespace korvanel
