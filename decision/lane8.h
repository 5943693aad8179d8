// Eight cells' values at once for the cell-decision kernels
// (decision/cell_kernels.h), which each kernel build compiles for its own
// instruction set. Every operation on a Lane8 is the same IEEE operation on
// each of its values, in its own lane: never fused (-ffp-contract=off) nor
// reordered, so every build gives the bits of the plain loop over cells.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstring>

#include "simd/targets.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

// The helpers below are always inlined into the kernel that calls them, so
// that they are compiled for its build's instruction set (and no vector
// crosses a call): none is ever emitted on its own, where one build's copy
// could stand in for another's.
#if defined(__GNUC__) || defined(__clang__)
#define KORVANEL_LANES inline __attribute__((always_inline))
#else
#define KORVANEL_LANES inline
#endif

namespace korvanel::decision {

inline constexpr std::size_t kLanes8 = 8;

// How each build holds eight doubles. AVX-512 and NEON: one GCC vector of
// eight (one zmm register under AVX-512). AVX2 and the x86-64 baseline
// (SSE2): a struct of parts, GCC vectors of the build's own width (two of
// four, four of two), which GCC compiles several times faster there than a
// vector of eight wider than its registers. Elsewhere (clang, and MSVC,
// which has no such extension) and in the scalar build (KORVANEL_SIMD off),
// the same struct of eight parts of one double, whose loops the compiler may
// vectorise. The inline namespace gives each form its own symbols, so no
// build's copy can stand in for another's.
#if KORVANEL_VECTOR_EXTENSIONS && defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__AVX512F__)
#define KORVANEL_LANE8_PARTS 1
#elif KORVANEL_VECTOR_EXTENSIONS && defined(__GNUC__) && !defined(__clang__)
#define KORVANEL_LANE8_WHOLE 1
#endif

#if KORVANEL_LANE8_WHOLE
inline namespace lane8_whole {
using Lane8 = double __attribute__((vector_size(kLanes8 * sizeof(double))));

KORVANEL_LANES Lane8 splat8(double value) { return Lane8{} + value; }
// max(v, 0) as std::max(v, 0.0) gives it: v itself unless v < 0.
KORVANEL_LANES Lane8 rectified8(Lane8 v) { return v < 0.0 ? Lane8{} : v; }
// The larger of each pair (b where a < b, as std::max(a, b)); the smaller (b where b < a, as np.minimum).
KORVANEL_LANES Lane8 larger8(Lane8 a, Lane8 b) { return a < b ? b : a; }
KORVANEL_LANES Lane8 smaller8(Lane8 a, Lane8 b) { return b < a ? b : a; }
// Each value's square root, correctly rounded as std::sqrt's.
KORVANEL_LANES Lane8 sqrt8(Lane8 a) {
  Lane8 out;
  for (std::size_t l = 0; l < kLanes8; ++l) out[l] = __builtin_sqrt(a[l]);
  return out;
}
KORVANEL_LANES Lane8 load8(const double* from) {
  Lane8 out;
  std::memcpy(&out, from, sizeof out);
  return out;
}
KORVANEL_LANES void store8(double* to, const Lane8& value) { std::memcpy(to, &value, sizeof value); }
}  // namespace lane8_whole
#else
#if KORVANEL_LANE8_PARTS && defined(__AVX2__)
inline namespace lane8_avx2 {
using Lane8Part = double __attribute__((vector_size(32)));
// vsqrtpd: each lane correctly rounded, as std::sqrt's sqrtsd.
KORVANEL_LANES Lane8Part sqrtPart(Lane8Part a) { return _mm256_sqrt_pd(a); }
KORVANEL_LANES Lane8Part loadPart(const double* from) { return _mm256_loadu_pd(from); }
KORVANEL_LANES void storePart(double* to, Lane8Part value) { _mm256_storeu_pd(to, value); }
// As the whole vector's splat8: 0.0 plus the value (so -0.0 becomes +0.0 there too).
KORVANEL_LANES Lane8Part splatPart(double value) { return Lane8Part{} + value; }
#elif KORVANEL_LANE8_PARTS
inline namespace lane8_sse2 {
using Lane8Part = double __attribute__((vector_size(16)));
KORVANEL_LANES Lane8Part sqrtPart(Lane8Part a) { return _mm_sqrt_pd(a); }
KORVANEL_LANES Lane8Part loadPart(const double* from) { return _mm_loadu_pd(from); }
KORVANEL_LANES void storePart(double* to, Lane8Part value) { _mm_storeu_pd(to, value); }
KORVANEL_LANES Lane8Part splatPart(double value) { return Lane8Part{} + value; }
#else
inline namespace lane8_plain {
using Lane8Part = double;
KORVANEL_LANES double sqrtPart(double a) { return std::sqrt(a); }
KORVANEL_LANES double loadPart(const double* from) { return *from; }
KORVANEL_LANES void storePart(double* to, double value) { *to = value; }
KORVANEL_LANES double splatPart(double value) { return value; }
#endif
inline constexpr std::size_t kPartLanes = sizeof(Lane8Part) / sizeof(double);
inline constexpr std::size_t kLane8Parts = kLanes8 / kPartLanes;

// Each operation is done part by part, the same operation in every lane; loads, stores and the
// operators in place go part by part too, as a copy of the whole struct would go through memory.
struct Lane8 {
  Lane8Part part[kLane8Parts];
  friend KORVANEL_LANES Lane8 operator+(Lane8 a, const Lane8& b) {
    for (std::size_t q = 0; q < kLane8Parts; ++q) a.part[q] += b.part[q];
    return a;
  }
  friend KORVANEL_LANES Lane8 operator-(Lane8 a, const Lane8& b) {
    for (std::size_t q = 0; q < kLane8Parts; ++q) a.part[q] -= b.part[q];
    return a;
  }
  friend KORVANEL_LANES Lane8 operator*(Lane8 a, const Lane8& b) {
    for (std::size_t q = 0; q < kLane8Parts; ++q) a.part[q] *= b.part[q];
    return a;
  }
  friend KORVANEL_LANES Lane8 operator/(Lane8 a, const Lane8& b) {
    for (std::size_t q = 0; q < kLane8Parts; ++q) a.part[q] /= b.part[q];
    return a;
  }
  KORVANEL_LANES Lane8& operator+=(const Lane8& b) {
    for (std::size_t q = 0; q < kLane8Parts; ++q) part[q] += b.part[q];
    return *this;
  }
};

KORVANEL_LANES Lane8 splat8(double value) {
  Lane8 out;
  for (Lane8Part& p : out.part) p = splatPart(value);
  return out;
}
KORVANEL_LANES Lane8 rectified8(Lane8 a) {
  for (Lane8Part& p : a.part) p = p < 0.0 ? Lane8Part{} : p;
  return a;
}
// The whole vector's selects: b where a < b (b where b < a), so a where either is NaN.
KORVANEL_LANES Lane8 larger8(Lane8 a, const Lane8& b) {
  for (std::size_t q = 0; q < kLane8Parts; ++q) a.part[q] = a.part[q] < b.part[q] ? b.part[q] : a.part[q];
  return a;
}
KORVANEL_LANES Lane8 smaller8(Lane8 a, const Lane8& b) {
  for (std::size_t q = 0; q < kLane8Parts; ++q) a.part[q] = b.part[q] < a.part[q] ? b.part[q] : a.part[q];
  return a;
}
KORVANEL_LANES Lane8 sqrt8(Lane8 a) {
  for (Lane8Part& p : a.part) p = sqrtPart(p);
  return a;
}
KORVANEL_LANES Lane8 load8(const double* from) {
  Lane8 out;
  for (std::size_t q = 0; q < kLane8Parts; ++q) out.part[q] = loadPart(from + q * kPartLanes);
  return out;
}
KORVANEL_LANES void store8(double* to, const Lane8& value) {
  for (std::size_t q = 0; q < kLane8Parts; ++q) storePart(to + q * kPartLanes, value.part[q]);
}
}  // namespace lane8_avx2 / lane8_sse2 / lane8_plain
#endif

}  // namespace korvanel::decision
