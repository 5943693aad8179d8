// One source tree's harmonic scoring behind a C entry, for scoring_ab.cpp:
// compare.sh compiles this file with the tree's pitch/ and simd/ sources
// into a shared object, so that trees whose grid lays out its tables
// differently are still timed on the same spectra.
#include <cstdint>
#include <cstring>

#include "pitch/harmonic_grid.h"
#include "pitch/pitch_analyzer.h"
#include "simd/kernel_isa.h"

// Scores `frames` spectra (halfSize doubles each, one after another) with
// the named kernel build, `rounds` times over on one grid; out gets voiced, score and
// f0 of each frame (from the last round). Returns 0, or 1 when the build
// cannot run here.
extern "C" __attribute__((visibility("default"))) int korvanel_score_frames(const char* isa, const double* spectra,
                                                                           std::int32_t frames, std::int32_t rounds,
                                                                           double* out) {
  try {
    const korvanel::ScopedKernelIsa forced(korvanel::requireKernelIsa(isa));
    const korvanel::PitchAnalyzer analyzer{korvanel::SadConfig{}};
    korvanel::HarmonicGrid grid(analyzer);
    for (std::int32_t round = 0; round < rounds; ++round) {
      for (std::int32_t f = 0; f < frames; ++f) {
        const korvanel::PitchEstimate e = grid.scoreFrame(spectra + std::ptrdiff_t{f} * analyzer.halfSize);
        out[3 * f] = e.voiced;
        out[3 * f + 1] = e.score;
        out[3 * f + 2] = e.f0;
      }
    }
    return 0;
  } catch (...) {
    return 1;
  }
}
