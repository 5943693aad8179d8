// Lanes: four 64-bit floats operated on side by side, for the fast path's
// kernels. Every operator acts lane by lane with exactly the IEEE rounding of
// the scalar operation, so a lane computes the same bits as scalar code doing
// the same steps (the build uses -ffp-contract=off; the AVX2 builds of the
// kernels enable no FMA). Comparisons give masks of all-ones or all-zeros.
//
//   Lanes a = load(p), b = broadcast(2.0);
//   store(q, select(a > b, a, b));
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "spectral/kernel_choice.h"

namespace korvanel {

inline constexpr int kLaneCount = 4;

using Lanes = double __attribute__((vector_size(kLaneCount * sizeof(double))));
using LaneMask = std::int64_t __attribute__((vector_size(kLaneCount * sizeof(std::int64_t))));

#define KORVANEL_INLINE inline __attribute__((always_inline))

KORVANEL_INLINE Lanes load(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
KORVANEL_INLINE void store(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
KORVANEL_INLINE Lanes broadcast(double x) { return Lanes{x, x, x, x}; }

KORVANEL_INLINE Lanes select(LaneMask m, Lanes a, Lanes b) {
  LaneMask ai, bi;
  std::memcpy(&ai, &a, sizeof a);
  std::memcpy(&bi, &b, sizeof b);
  const LaneMask r = (ai & m) | (bi & ~m);
  Lanes out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

// Correctly rounded like std::sqrt; with -fno-math-errno it becomes one
// vector square root.
KORVANEL_INLINE Lanes sqrtLanes(Lanes v) {
  for (int l = 0; l < kLaneCount; ++l) v[l] = std::sqrt(v[l]);
  return v;
}

}  // namespace korvanel

// Declares `name` for the baseline instruction set and, on x86-64 with GCC or
// Clang, `name##Avx2` for AVX2 (no FMA), both running `body(args)`, and
// `name##Best`, which runs the widest the processor supports (chosen once).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVANEL_KERNEL_VARIANTS(name, Args, body)                                          \
  void name(Args args) { body(args); }                                                      \
  __attribute__((target("avx2"))) void name##Avx2(Args args) { body(args); }                \
  void name##Best(Args args) {                                                              \
    static void (*const chosen)(Args) = [] {                                                \
      __builtin_cpu_init();                                                                 \
      return __builtin_cpu_supports("avx2") ? &name##Avx2 : &name;                          \
    }();                                                                                    \
    (forceBaselineKernels ? &name : chosen)(args);                                          \
  }
#else
#define KORVANEL_KERNEL_VARIANTS(name, Args, body) \
  void name(Args args) { body(args); }             \
  void name##Best(Args args) { name(args); }
#endif
