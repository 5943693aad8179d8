// What the harmonic grid's per-frame kernels read and write (HarmonicGrid
// lays the arrays out once per call), and the kernel entries of every build
// (pitch/grid_kernels_<isa>.cpp).
#pragma once

#include <cstdint>

namespace korvanel {

// Candidates scored side by side, one per lane, in the score pass.
inline constexpr std::int32_t kScoreLanes = 8;

// The window and prominence tables of one frame.
struct FrameTables {
  const double* spectrum = nullptr;
  std::int32_t windowLo = 0, windowHi = -1;  // window starts [windowLo, windowHi]
  std::int32_t probeLo = 0, probeHi = -1;    // probed bins the probe's range guard lets through
  std::int32_t binLo = 0;                    // prominence[0] is bin binLo
  double* windowLevels = nullptr;            // by window start - windowLo
  double* peakValues = nullptr;              // by bin - windowLo, to windowHi + 2 (window_rule.h)
  double* prominence = nullptr;              // by bin - binLo; bins outside [probeLo, probeHi] stay 0.0
};

// The score pass's view of a HarmonicGrid's lane layout. Row h of group g
// (rows groupRows[g] .. groupRows[g+1]-1) holds each lane's harmonic h+1 as
// an index into prominence, or the index of its last, always-zero entry
// where the candidate has no such harmonic; one spare row of such entries
// closes the table.
struct ScoreTables {
  const double* prominence = nullptr;
  const std::int32_t* laneBins = nullptr;     // by row * kScoreLanes + lane
  const std::int32_t* groupRows = nullptr;    // group count + 1 entries
  const std::uint8_t* judgedLanes = nullptr;  // by row: lanes that have harmonic (row number)
  // By row: first of kRowWindow prominences that hold the row's judging
  // lanes, or -1 where they spread wider.
  const std::int32_t* rowWindows = nullptr;
  const std::uint8_t* judgingLanes = nullptr;  // by group: lanes with three harmonics or more
  const std::int32_t* laneCounts = nullptr;    // by group * kScoreLanes + lane: nh, 0 past the last candidate
  std::int32_t groupCount = 0;
  double scoreThreshold = 0.0;
  double* scores = nullptr;               // by candidate
  std::uint8_t* overThreshold = nullptr;  // by group: lanes whose score exceeds scoreThreshold
};

// Prominence entries one row window spans; prominence has this many zero
// entries past the last bin.
inline constexpr std::int32_t kRowWindow = 16;

struct GridKernels {
  void (*buildTables)(const FrameTables&);
  void (*sumScores)(const ScoreTables&);
  void (*thirdsOf)(const double* x, double* out, std::int32_t count);  // out[i] = x[i] / 3.0
};

namespace baseline { extern const GridKernels kGridKernels; }
namespace avx2 { extern const GridKernels kGridKernels; }
namespace avx512 { extern const GridKernels kGridKernels; }
namespace neon { extern const GridKernels kGridKernels; }

}  // namespace korvanel
