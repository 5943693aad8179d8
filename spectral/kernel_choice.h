// Which build of the fast path's kernels runs. Every kernel exists for the
// baseline instruction set and, on x86-64, for AVX2; by default the widest
// one the processor supports runs. All builds give the same bits; tests set
// forceBaselineKernels to compare them.
#pragma once

namespace korvanel {

inline bool forceBaselineKernels = false;

}  // namespace korvanel
