// How a build's kernels divide (Isa::quotient, Isa::quotients, Isa::thirds): with the
// divider, lane by lane, or, for whole vectors of the build's register
// width, by exact FMA sequences that give the divider's own result
// (simd/exact_division_<isa>.h); other widths divide.
//
//   struct Avx2 : ExactDivision<avx2::Exact> { ... };
#pragma once

#include "simd/lanes.h"

namespace korvanel::simd {

struct DividerDivision {
  // a / b (reciprocal = 1.0 / b, unused here).
  template <typename V>
  KORVANEL_INLINE static V quotient(V a, V b, V /*reciprocal*/) {
    return a / b;
  }
  // q[i] = a[i] / b for kCount vectors.
  template <int kCount, typename V>
  KORVANEL_INLINE static void quotients(const V* a, V* q, V b, V reciprocal) {
    for (int i = 0; i < kCount; ++i) q[i] = quotient(a[i], b, reciprocal);
  }
  // a / 3.0.
  template <typename V>
  KORVANEL_INLINE static V thirds(V a) {
    return a / splat<V>(3.0);
  }
};

// Exact: the build's exact sequences on its registers (kLanes doubles,
// Register, quotient, thirds; see simd/exact_division_avx2.h).
template <typename Exact>
struct ExactDivision {
  template <typename V>
  KORVANEL_INLINE static V quotient(V a, V b, V reciprocal) {
    using R = typename Exact::Register;
    if constexpr (kWidth<V> == Exact::kLanes) {
      return reinterpret_cast<V>(
          Exact::quotient(reinterpret_cast<R>(a), reinterpret_cast<R>(b), reinterpret_cast<R>(reciprocal)));
    } else {
      return DividerDivision::quotient(a, b, reciprocal);
    }
  }
  // q[i] = a[i] / b for kCount vectors, each quotient's own; a group of the
  // build's own size takes its one-test form where it has one.
  template <int kCount, typename V>
  KORVANEL_INLINE static void quotients(const V* a, V* q, V b, V reciprocal) {
    using R = typename Exact::Register;
    if constexpr (requires { Exact::kQuotientGroup; }) {
      if constexpr (kWidth<V> == Exact::kLanes && kCount == Exact::kQuotientGroup) {
        Exact::quotients(reinterpret_cast<const R*>(a), reinterpret_cast<R*>(q), reinterpret_cast<R>(b),
                         reinterpret_cast<R>(reciprocal));
        return;
      }
    }
    for (int i = 0; i < kCount; ++i) q[i] = quotient(a[i], b, reciprocal);
  }
  template <typename V>
  KORVANEL_INLINE static V thirds(V a) {
    using R = typename Exact::Register;
    if constexpr (kWidth<V> == Exact::kLanes) {
      return reinterpret_cast<V>(Exact::thirds(reinterpret_cast<R>(a)));
    } else {
      return DividerDivision::thirds(a);
    }
  }
};

}  // namespace korvanel::simd
