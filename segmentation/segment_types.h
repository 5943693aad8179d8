// Records of speech segmentation: the run buffer that follows a voiced run,
// the per-segment frame track, and the detector's list of segments.
//
// Positions are sample positions of the input; indices into a VoicedRun are
// entry indices of the buffer (one entry per frame at or above the energy
// threshold), not frame numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "config/arrays.h"

namespace korvanel {

// Frames at or above the energy threshold since the last close; the three
// arrays always have the same length. Cleared without giving up storage.
struct VoicedRun {
  Float64Array energies;
  Float64Array scores;  // 0.0 for unvoiced frames
  Float64Array f0s;     // Hz; 0.0 for unvoiced frames

  std::int32_t length() const { return static_cast<std::int32_t>(energies.size()); }
  void append(double energy, double score, double f0) {
    energies.push_back(energy);
    scores.push_back(score);
    f0s.push_back(f0);
  }
  void clear() {
    energies.clear();
    scores.clear();
    f0s.clear();
  }
};

// Copies of the run-buffer windows recorded into one segment, run after run.
struct SegmentTrack {
  Float64Array energies;
  Float64Array scores;
  Float64Array f0s;
};

// The detector's result, in time order. count equals the length of every
// array; only the last segment is ever changed (by a merge).
struct SegmentList {
  std::int32_t count = 0;
  Float64Array levels;
  Int32Array starts;
  Int32Array ends;
  std::vector<SegmentTrack> tracks;
};

}  // namespace korvanel
