// The harmonic grid's score pass in AVX-512 (compiled with -mavx512f): the
// lane-mask form of ScoreKernel::sumGroupLanes (pitch/score_kernel.h) with
// mask registers, masked adds and, for each group's first two rows, one
// permutation of two prominence vectors instead of eight loads.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "pitch/grid_kernel_args.h"
#include "pitch/score_kernel.h"
#include "simd/lanes.h"

namespace korvanel::avx512 {

// A row's prominences, lane by lane: gather instructions are slower here
// than eight loads merged into one vector (a masked broadcast each). The
// indices are read in pairs.
KORVANEL_INLINE __m512d prominencesAt(const ScoreTables& t, std::int32_t row) {
  const std::int32_t* bins = t.laneBins + row * kScoreLanes;
  __m512d v = _mm512_setzero_pd();
  for (std::int32_t l = 0; l < kScoreLanes; l += 2) {
    std::uint64_t pair;
    std::memcpy(&pair, bins + l, sizeof pair);
    const auto lo = static_cast<std::uint32_t>(pair);
    const auto hi = static_cast<std::uint32_t>(pair >> 32);
    v = _mm512_mask_broadcastsd_pd(v, static_cast<__mmask8>(1U << l), _mm_load_sd(t.prominence + lo));
    v = _mm512_mask_broadcastsd_pd(v, static_cast<__mmask8>(2U << l), _mm_load_sd(t.prominence + hi));
  }
  return v;
}

// The same for one of a group's first two rows, which every group reads
// for its early-stop test: one permutation of two vectors where the row's
// judging lanes lie in a window of kRowWindow prominences (the first two
// harmonics of neighbouring candidates do). Other lanes may get any value.
// The masked conversion avoids an undefined start vector some compilers
// warn about.
KORVANEL_INLINE __m512d leadingRowAt(const ScoreTables& t, std::int32_t row) {
  static_assert(kRowWindow == 2 * kScoreLanes, "a row window is two vectors");
  const std::int32_t start = t.rowWindows[row];
  if (start < 0) return prominencesAt(t, row);
  const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.laneBins + row * kScoreLanes));
  const __m512i offsets = _mm512_maskz_cvtepu32_epi64(0xFF, _mm256_sub_epi32(index, _mm256_set1_epi32(start)));
  return _mm512_permutex2var_pd(_mm512_loadu_pd(t.prominence + start), offsets,
                                _mm512_loadu_pd(t.prominence + start + kScoreLanes));
}

KORVANEL_INLINE void sumGroup(const ScoreTables& t, std::int32_t g) {
  const __m512d zero = _mm512_setzero_pd();
  const std::int32_t row0 = t.groupRows[g];
  __m512d here = leadingRowAt(t, row0);
  __m512d upper = leadingRowAt(t, row0 + 1);
  const __mmask8 judging = t.judgingLanes[g] & ~_mm512_cmp_pd_mask(here, zero, _CMP_LT_OQ) &
                           ~_mm512_cmp_pd_mask(upper, zero, _CMP_LT_OQ);
  const std::int32_t end = judgedEnd(t, g, judging);
  __m512d score = zero;
  __mmask8 lowerPositive = 0;
  __mmask8 herePositive = _mm512_cmp_pd_mask(here, zero, _CMP_GT_OQ);
  for (std::int32_t j = 1; j < end; ++j) {
    const __mmask8 upperPositive = _mm512_cmp_pd_mask(upper, zero, _CMP_GT_OQ);
    const __mmask8 take = judging & t.judgedLanes[row0 + j] & herePositive & (lowerPositive | upperPositive);
    score = _mm512_mask_add_pd(score, take, score, here);
    lowerPositive = herePositive;
    herePositive = upperPositive;
    here = upper;
    upper = prominencesAt(t, row0 + j + 1);
  }
  _mm512_storeu_pd(t.scores + g * kScoreLanes, score);
  t.overThreshold[g] = _mm512_cmp_pd_mask(score, _mm512_set1_pd(t.scoreThreshold), _CMP_GT_OQ);
}

inline void sumScores(const ScoreTables& t) {
  for (std::int32_t g = 0; g < t.groupCount; ++g) sumGroup(t, g);
}

}  // namespace korvanel::avx512
