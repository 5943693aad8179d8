// The harmonic grid's score pass, for one build: every candidate's sum of
// taken prominences, kScoreLanes candidates side by side, each lane adding
// its own harmonics in the plain order. With Isa::kVectorScores the lanes
// are one vector of kScoreLanes doubles; without (the scalar build) they are
// taken one after another by pitch/harmonic_rules.h. The AVX-512 build has
// its own form (pitch/score_kernel_avx512.h).
//
//   ScoreKernel<simd::Avx2>::sumScores(tables);
#pragma once

#include <algorithm>
#include <cstdint>

#include "pitch/grid_kernel_args.h"
#include "pitch/harmonic_rules.h"
#include "simd/lanes.h"

namespace korvanel {

// One past the last harmonic any judging lane of group g judges.
KORVANEL_INLINE std::int32_t judgedEnd(const ScoreTables& t, std::int32_t g, unsigned judging) {
  std::int32_t end = 1;
  for (std::int32_t l = 0; l < kScoreLanes; ++l) {
    if ((judging >> l) & 1U) end = std::max(end, t.laneCounts[g * kScoreLanes + l]);
  }
  return end;
}

template <typename Isa>
struct ScoreKernel {
  // Lane by lane: each lane's harmonics through the plain rules.
  static void sumGroupByLane(const ScoreTables& t, std::int32_t g) {
    const std::int32_t* bins = t.laneBins + t.groupRows[g] * kScoreLanes;
    const std::uint8_t* judged = t.judgedLanes + t.groupRows[g];
    double* score = t.scores + g * kScoreLanes;
    unsigned judging = 0;
    for (std::int32_t l = 0; l < kScoreLanes; ++l) {
      score[l] = 0.0;
      const auto prominence = [&](std::int32_t i) { return t.prominence[bins[i * kScoreLanes + l]]; };
      if (judgesHarmonics(prominence, t.laneCounts[g * kScoreLanes + l])) judging |= 1U << l;
    }
    const std::int32_t end = judgedEnd(t, g, judging);
    for (std::int32_t j = 1; j < end; ++j) {
      for (std::int32_t l = 0; l < kScoreLanes; ++l) {
        if (!((judging & judged[j]) >> l & 1U)) continue;
        const auto prominence = [&](std::int32_t i) { return t.prominence[bins[i * kScoreLanes + l]]; };
        // Adding +0.0 leaves this non-negative sum exactly as it is.
        score[l] = score[l] + (takesHarmonic(prominence, j) ? prominence(j - 1) : 0.0);
      }
    }
    unsigned over = 0;
    for (std::int32_t l = 0; l < kScoreLanes; ++l) over |= (score[l] > t.scoreThreshold ? 1U : 0U) << l;
    t.overThreshold[g] = static_cast<std::uint8_t>(over);
  }

#if KORVANEL_VECTOR_EXTENSIONS
  using S = simd::Lanes<kScoreLanes>;

  // A row's prominences, lane by lane.
  KORVANEL_INLINE static S prominencesAt(const ScoreTables& t, std::int32_t row) {
    const std::int32_t* bins = t.laneBins + row * kScoreLanes;
    S v;
    for (std::int32_t l = 0; l < kScoreLanes; ++l) v[l] = t.prominence[bins[l]];
    return v;
  }

  // All lanes at once, the rules of pitch/harmonic_rules.h as lane masks:
  // each step judges harmonic j of every lane from its prominence and its
  // neighbours' (carried over from the steps before, so one row of loads a
  // step). A lane that does not take the harmonic keeps its sum: the plain
  // code adds nothing there. Row end, read ahead on the last step, always
  // exists.
  static void sumGroupLanes(const ScoreTables& t, std::int32_t g) {
    const S zero = simd::splat<S>(0.0);
    const std::int32_t row0 = t.groupRows[g];
    S here = prominencesAt(t, row0);
    S upper = prominencesAt(t, row0 + 1);
    const unsigned judging =
        t.judgingLanes[g] & ~simd::maskBits<S>(here < zero) & ~simd::maskBits<S>(upper < zero) & 0xFFU;
    const std::int32_t end = judgedEnd(t, g, judging);
    S score = zero;
    unsigned lowerPositive = 0;
    unsigned herePositive = simd::maskBits<S>(here > zero);
    for (std::int32_t j = 1; j < end; ++j) {
      const unsigned upperPositive = simd::maskBits<S>(upper > zero);
      const unsigned take = judging & t.judgedLanes[row0 + j] & herePositive & (lowerPositive | upperPositive);
      score = simd::select<S>(simd::maskOfBits<S>(take), score + here, score);
      lowerPositive = herePositive;
      herePositive = upperPositive;
      here = upper;
      upper = prominencesAt(t, row0 + j + 1);
    }
    simd::store(t.scores + g * kScoreLanes, score);
    t.overThreshold[g] = static_cast<std::uint8_t>(simd::maskBits<S>(score > simd::splat<S>(t.scoreThreshold)));
  }
#endif

  static void sumScores(const ScoreTables& t) {
    for (std::int32_t g = 0; g < t.groupCount; ++g) {
#if KORVANEL_VECTOR_EXTENSIONS
      if constexpr (Isa::kVectorScores) {
        sumGroupLanes(t, g);
        continue;
      }
#endif
      sumGroupByLane(t, g);
    }
  }
};

}  // namespace korvanel
