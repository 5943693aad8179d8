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

// GCC's vector extension; elsewhere (clang, and MSVC, which has no such
// extension) and in the scalar build (KORVANEL_SIMD off), a struct whose
// loops of eight the compiler may vectorise.
#if KORVANEL_VECTOR_EXTENSIONS && defined(__GNUC__) && !defined(__clang__)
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
#else
struct Lane8 {
  double v[kLanes8];
  friend KORVANEL_LANES Lane8 operator+(Lane8 a, const Lane8& b) {
    for (std::size_t l = 0; l < kLanes8; ++l) a.v[l] += b.v[l];
    return a;
  }
  friend KORVANEL_LANES Lane8 operator-(Lane8 a, const Lane8& b) {
    for (std::size_t l = 0; l < kLanes8; ++l) a.v[l] -= b.v[l];
    return a;
  }
  friend KORVANEL_LANES Lane8 operator/(Lane8 a, const Lane8& b) {
    for (std::size_t l = 0; l < kLanes8; ++l) a.v[l] /= b.v[l];
    return a;
  }
  friend KORVANEL_LANES Lane8 operator*(Lane8 a, const Lane8& b) {
    for (std::size_t l = 0; l < kLanes8; ++l) a.v[l] *= b.v[l];
    return a;
  }
  KORVANEL_LANES Lane8& operator+=(const Lane8& b) { return *this = *this + b; }
};

KORVANEL_LANES Lane8 splat8(double value) {
  Lane8 out;
  for (double& v : out.v) v = value;
  return out;
}
KORVANEL_LANES Lane8 rectified8(Lane8 a) {
  for (double& v : a.v) v = v < 0.0 ? 0.0 : v;
  return a;
}
KORVANEL_LANES Lane8 smaller8(Lane8 a, const Lane8& b) {
  for (std::size_t l = 0; l < kLanes8; ++l) a.v[l] = b.v[l] < a.v[l] ? b.v[l] : a.v[l];
  return a;
}
KORVANEL_LANES Lane8 sqrt8(Lane8 a) {
  for (double& v : a.v) v = std::sqrt(v);
  return a;
}
KORVANEL_LANES Lane8 larger8(Lane8 a, const Lane8& b) {
  for (std::size_t l = 0; l < kLanes8; ++l) a.v[l] = a.v[l] < b.v[l] ? b.v[l] : a.v[l];
  return a;
}
#endif

KORVANEL_LANES Lane8 load8(const double* from) {
  Lane8 out;
  std::memcpy(&out, from, sizeof out);
  return out;
}
KORVANEL_LANES void store8(double* to, const Lane8& value) { std::memcpy(to, &value, sizeof value); }

}  // namespace korvanel::decision
