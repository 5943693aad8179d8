// Which kernel builds this compilation has. KORVANEL_SIMD (a CMake option,
// on by default) allows vector extensions at all; off, only the baseline
// kernels exist, written without them. The x86-64 builds need GCC or Clang
// (function-level targets); NEON is part of every AArch64 processor.
#pragma once

#ifndef KORVANEL_SIMD
#define KORVANEL_SIMD 1
#endif

#if KORVANEL_SIMD && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVANEL_HAS_X86_KERNELS 1
#else
#define KORVANEL_HAS_X86_KERNELS 0
#endif

#if KORVANEL_SIMD && defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVANEL_HAS_NEON_KERNELS 1
#else
#define KORVANEL_HAS_NEON_KERNELS 0
#endif

// The vector extensions of GCC and Clang (vector_size types), which every
// vector build's generic kernels use.
#if KORVANEL_SIMD && (defined(__GNUC__) || defined(__clang__))
#define KORVANEL_VECTOR_EXTENSIONS 1
#else
#define KORVANEL_VECTOR_EXTENSIONS 0
#endif
