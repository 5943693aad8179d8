// The harmonic grid's score pass in AVX2 (compiled with -mavx2 -mfma): the
// lane-mask form of ScoreKernel::sumGroupLanes (pitch/score_kernel.h) on
// two halves of four lanes, with the masks kept as vectors inside the loop
// and a row of loads per step; which lanes judge a harmonic comes from
// comparing their counts with it.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "pitch/grid_kernel_args.h"
#include "pitch/score_kernel.h"
#include "simd/lanes.h"

namespace korvanel::avx2 {

// Eight lanes as two vectors of four.
struct Halves {
  __m256d lo, hi;
};

// A row's prominences, lane by lane: each half as two pairs of loads, a
// pair's second load merging into the first's register, then one insert
// (fewer shuffles than four broadcasts and three blends; gather
// instructions are slower still), the indices read in pairs.
KORVANEL_INLINE __m256d quarterAt(const double* p, const std::int32_t* bins) {
  std::uint64_t lo, hi;
  std::memcpy(&lo, bins, sizeof lo);
  std::memcpy(&hi, bins + 2, sizeof hi);
  const __m128d a = _mm_loadh_pd(_mm_load_sd(p + static_cast<std::uint32_t>(lo)), p + (lo >> 32));
  const __m128d c = _mm_loadh_pd(_mm_load_sd(p + static_cast<std::uint32_t>(hi)), p + (hi >> 32));
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(a), c, 1);
}

KORVANEL_INLINE Halves prominencesAt(const ScoreTables& t, std::int32_t row) {
  const std::int32_t* bins = t.laneBins + row * kScoreLanes;
  return {quarterAt(t.prominence, bins), quarterAt(t.prominence, bins + 4)};
}

// All-ones lanes where the bits of `bits` (lanes 0-3 from bit 0) are set.
KORVANEL_INLINE __m256i laneMask(unsigned bits) {
  const __m256i lanes = _mm256_setr_epi64x(1, 2, 4, 8);
  const __m256i set = _mm256_and_si256(_mm256_set1_epi64x(bits), lanes);
  return _mm256_cmpeq_epi64(set, lanes);
}

KORVANEL_INLINE unsigned bitsOf(__m256d lo, __m256d hi) {
  return static_cast<unsigned>(_mm256_movemask_pd(lo)) | static_cast<unsigned>(_mm256_movemask_pd(hi)) << 4;
}

KORVANEL_INLINE Halves positive(Halves v) {
  const __m256d zero = _mm256_setzero_pd();
  return {_mm256_cmp_pd(v.lo, zero, _CMP_GT_OQ), _mm256_cmp_pd(v.hi, zero, _CMP_GT_OQ)};
}

// The judging lanes' harmonic counts as 64-bit integers, 0 in the other
// lanes: a lane judges harmonic j where its count exceeds j (the rows'
// judgedLanes bits, without a mask to form from them every step).
struct JudgedCounts {
  __m256i lo, hi;
};

KORVANEL_INLINE JudgedCounts judgedCounts(const ScoreTables& t, std::int32_t g, unsigned judging) {
  const __m256i counts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.laneCounts + g * kScoreLanes));
  return {_mm256_and_si256(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(counts)), laneMask(judging & 0xFU)),
          _mm256_and_si256(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(counts, 1)), laneMask(judging >> 4))};
}

// A lane that does not take the harmonic adds +0.0 (its prominence masked
// away), which leaves its non-negative sum exactly as it is.
KORVANEL_INLINE void sumGroup(const ScoreTables& t, std::int32_t g) {
  const __m256d zero = _mm256_setzero_pd();
  const std::int32_t row0 = t.groupRows[g];
  Halves here = prominencesAt(t, row0);
  Halves upper = prominencesAt(t, row0 + 1);
  const unsigned negative = bitsOf(_mm256_cmp_pd(here.lo, zero, _CMP_LT_OQ), _mm256_cmp_pd(here.hi, zero, _CMP_LT_OQ)) |
                            bitsOf(_mm256_cmp_pd(upper.lo, zero, _CMP_LT_OQ), _mm256_cmp_pd(upper.hi, zero, _CMP_LT_OQ));
  const unsigned judging = t.judgingLanes[g] & ~negative & 0xFFU;
  const std::int32_t end = judgedEnd(t, g, judging);
  const JudgedCounts counts = judgedCounts(t, g, judging);
  const __m256i one = _mm256_set1_epi64x(1);
  __m256i harmonic = one;
  Halves score{zero, zero};
  Halves lowerPositive{zero, zero};
  Halves herePositive = positive(here);
  for (std::int32_t j = 1; j < end; ++j) {
    const Halves upperPositive = positive(upper);
    const __m256d judgedLo = _mm256_castsi256_pd(_mm256_cmpgt_epi64(counts.lo, harmonic));
    const __m256d judgedHi = _mm256_castsi256_pd(_mm256_cmpgt_epi64(counts.hi, harmonic));
    const __m256d takeLo =
        _mm256_and_pd(judgedLo, _mm256_and_pd(herePositive.lo, _mm256_or_pd(lowerPositive.lo, upperPositive.lo)));
    const __m256d takeHi =
        _mm256_and_pd(judgedHi, _mm256_and_pd(herePositive.hi, _mm256_or_pd(lowerPositive.hi, upperPositive.hi)));
    score.lo = _mm256_add_pd(score.lo, _mm256_and_pd(takeLo, here.lo));
    score.hi = _mm256_add_pd(score.hi, _mm256_and_pd(takeHi, here.hi));
    harmonic = _mm256_add_epi64(harmonic, one);
    lowerPositive = herePositive;
    herePositive = upperPositive;
    here = upper;
    upper = prominencesAt(t, row0 + j + 1);
  }
  _mm256_storeu_pd(t.scores + g * kScoreLanes, score.lo);
  _mm256_storeu_pd(t.scores + g * kScoreLanes + 4, score.hi);
  const __m256d threshold = _mm256_set1_pd(t.scoreThreshold);
  t.overThreshold[g] = static_cast<std::uint8_t>(
      bitsOf(_mm256_cmp_pd(score.lo, threshold, _CMP_GT_OQ), _mm256_cmp_pd(score.hi, threshold, _CMP_GT_OQ)));
}

inline void sumScores(const ScoreTables& t) {
  for (std::int32_t g = 0; g < t.groupCount; ++g) sumGroup(t, g);
}

}  // namespace korvanel::avx2
