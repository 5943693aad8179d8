// Lane operations for the kernels, over one lane type V: a GCC/Clang vector
// of W doubles (Lanes<W>), or plain double, the width-1 form the scalar
// build uses. Every arithmetic operator on V acts lane by lane with exactly
// the IEEE rounding of the scalar operation, so each lane computes the bits
// scalar code computes; the helpers here only move, broadcast, convert
// exactly, take correctly rounded square roots and select.
//
//   using V = Lanes<4>;                       // or double
//   V x = load<V>(p) * splat<V>(0.5);
//   transpose(rows, columns);                 // W vectors of W lanes
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "simd/targets.h"

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KORVANEL_INLINE inline __attribute__((always_inline))
#define KORVANEL_UNROLL _Pragma("GCC unroll 16")
#else
#define KORVANEL_INLINE inline
#define KORVANEL_UNROLL
#endif

namespace korvanel::simd {

#if KORVANEL_VECTOR_EXTENSIONS
// Vectors of W doubles, W 16-bit and W 32-bit samples. (Spelled out per
// width: GCC drops vector_size from an alias template's dependent type.)
template <int W>
struct VectorTypes;
#define KORVANEL_VECTOR_TYPES(W)                                                           \
  template <>                                                                              \
  struct VectorTypes<W> {                                                                  \
    using Double = double __attribute__((vector_size(W * sizeof(double))));               \
    using Sample = std::int16_t __attribute__((vector_size(W * sizeof(std::int16_t))));   \
    using Wide = std::int32_t __attribute__((vector_size(W * sizeof(std::int32_t))));     \
  };
KORVANEL_VECTOR_TYPES(2)
KORVANEL_VECTOR_TYPES(4)
KORVANEL_VECTOR_TYPES(8)
#undef KORVANEL_VECTOR_TYPES

template <int W>
using Lanes = typename VectorTypes<W>::Double;
#endif

// Lanes of V.
template <typename V>
inline constexpr int kWidth = static_cast<int>(sizeof(V) / sizeof(double));

// What a comparison of two V gives: bool for double, else a vector of
// all-ones or all-zeros 64-bit lanes.
template <typename V>
using MaskOf = decltype(V{} < V{});

template <typename V>
KORVANEL_INLINE V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
KORVANEL_INLINE void store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// x in every lane. x - (+0.0) is x exactly for every x, -0.0 included; the
// scalar-vector form compiles to one broadcast.
template <typename V>
KORVANEL_INLINE V splat(double x) {
  return x - V{};
}

// Lane l of v.
template <typename V>
KORVANEL_INLINE double lane(V v, int l) {
  double out[kWidth<V>];
  store(out, v);
  return out[l];
}

// Correctly rounded like std::sqrt; with -fno-math-errno one vector root.
template <typename V>
KORVANEL_INLINE V sqrtLanes(V v) {
  if constexpr (kWidth<V> == 1) {
    return std::sqrt(v);
  } else {
    for (int l = 0; l < kWidth<V>; ++l) v[l] = std::sqrt(v[l]);
    return v;
  }
}

// Lane l of a where mask lane l is set, else lane l of b.
template <typename V>
KORVANEL_INLINE V select(MaskOf<V> mask, V a, V b) {
  if constexpr (kWidth<V> == 1) {
    return mask ? a : b;
  } else {
#if defined(__GNUC__) && !defined(__clang__)
    // GCC's vector conditional: one blend where the target has one.
    return mask ? a : b;
#else
    using M = MaskOf<V>;
    M ai, bi;
    std::memcpy(&ai, &a, sizeof a);
    std::memcpy(&bi, &b, sizeof b);
    const M r = (ai & mask) | (bi & ~mask);
    V out;
    std::memcpy(&out, &r, sizeof out);
    return out;
#endif
  }
}

// Lanes set in both masks, in either mask.
template <typename V>
KORVANEL_INLINE MaskOf<V> bothMasks(MaskOf<V> a, MaskOf<V> b) {
  if constexpr (kWidth<V> == 1) {
    return a && b;
  } else {
    return a & b;
  }
}

template <typename V>
KORVANEL_INLINE MaskOf<V> eitherMask(MaskOf<V> a, MaskOf<V> b) {
  if constexpr (kWidth<V> == 1) {
    return a || b;
  } else {
    return a | b;
  }
}

// Bit l set where mask lane l is.
template <typename V>
KORVANEL_INLINE unsigned maskBits(MaskOf<V> mask) {
  if constexpr (kWidth<V> == 1) {
    return mask ? 1U : 0U;
  } else {
    unsigned bits = 0;
    for (int l = 0; l < kWidth<V>; ++l) bits |= (mask[l] != 0 ? 1U : 0U) << l;
    return bits;
  }
}

// The mask with lane l set where bit l of bits is.
template <typename V>
KORVANEL_INLINE MaskOf<V> maskOfBits(unsigned bits) {
  if constexpr (kWidth<V> == 1) {
    return (bits & 1U) != 0;
  } else {
    MaskOf<V> m{};
    for (int l = 0; l < kWidth<V>; ++l) m[l] = ((bits >> l) & 1U) != 0 ? -1 : 0;
    return m;
  }
}

// p[0 .. W) as doubles: exact conversions of 16-bit samples.
template <typename V>
KORVANEL_INLINE V fromSamples(const std::int16_t* p) {
  if constexpr (kWidth<V> == 1) {
    return static_cast<double>(*p);
  } else {
#if KORVANEL_VECTOR_EXTENSIONS && defined(__AVX2__)
    // One sign extension from memory and one conversion (the generic form
    // below came out as up to eight instructions and shuffles a vector).
    if constexpr (kWidth<V> == 4) {
      const __m256d wide = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
      V v;
      std::memcpy(&v, &wide, sizeof v);
      return v;
    }
#endif
#if KORVANEL_VECTOR_EXTENSIONS && defined(__AVX512F__)
    if constexpr (kWidth<V> == 8) {
      // The zero-masking form: GCC 12 warns of the undefined source the plain one passes.
      const __m512d wide =
          _mm512_maskz_cvtepi32_pd(0xFF, _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
      V v;
      std::memcpy(&v, &wide, sizeof v);
      return v;
    }
#endif
#if KORVANEL_VECTOR_EXTENSIONS
    typename VectorTypes<kWidth<V>>::Sample row;
    std::memcpy(&row, p, sizeof row);
    // Through 32 bits: both steps are exact, and compilers vectorise each
    // one (a direct 16-bit to double conversion came out one sample at a time).
    return __builtin_convertvector(__builtin_convertvector(row, typename VectorTypes<kWidth<V>>::Wide), V);
#endif
  }
}

#if KORVANEL_VECTOR_EXTENSIONS
namespace detail {

// Shuffle index l of the vectors of rows i (bit s clear) and i + s that
// swaps bit s of the row number with bit s of the lane number.
template <int W, int S, bool Upper>
constexpr int swapIndex(int l) {
  if (!Upper) return (l & S) == 0 ? l : W + l - S;
  return (l & S) == 0 ? l + S : W + l;
}

template <int S, bool Upper, typename V, int... I>
KORVANEL_INLINE V swapLanes(V a, V b, std::integer_sequence<int, I...>) {
  return __builtin_shufflevector(a, b, swapIndex<kWidth<V>, S, Upper>(I)...);
}

template <int S, typename V>
KORVANEL_INLINE void swapBit(V* r) {
  constexpr int W = kWidth<V>;
  KORVANEL_UNROLL
  for (int i = 0; i < W; ++i) {
    if ((i & S) != 0) continue;
    const V lo = swapLanes<S, false>(r[i], r[i + S], std::make_integer_sequence<int, W>{});
    const V hi = swapLanes<S, true>(r[i], r[i + S], std::make_integer_sequence<int, W>{});
    r[i] = lo;
    r[i + S] = hi;
  }
  if constexpr (2 * S < W) swapBit<2 * S>(r);
}

}  // namespace detail
#endif

// out[j] lane l = in[l] lane j, for W vectors of W lanes: only moves.
template <typename V>
KORVANEL_INLINE void transpose(const V* in, V* out) {
  constexpr int W = kWidth<V>;
  V r[W];
  for (int i = 0; i < W; ++i) r[i] = in[i];
#if KORVANEL_VECTOR_EXTENSIONS
  if constexpr (W > 1) detail::swapBit<1>(r);
#endif
  for (int i = 0; i < W; ++i) out[i] = r[i];
}

// Samples t .. t + W - 1 of W frames, as W points (one vector per point, one
// lane per frame): W contiguous loads, then a W x W transpose.
template <typename V>
KORVANEL_INLINE void loadPoints(const std::int16_t* const* frames, std::int32_t t, V* points) {
  V rows[kWidth<V>];
  for (int l = 0; l < kWidth<V>; ++l) rows[l] = fromSamples<V>(frames[l] + t);
  transpose(rows, points);
}

}  // namespace korvanel::simd
