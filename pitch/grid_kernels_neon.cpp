// The harmonic grid's per-frame kernels built for AArch64 NEON.
#include "simd/targets.h"
#if KORVANEL_HAS_NEON_KERNELS
#include "pitch/score_kernel.h"
#include "pitch/window_kernel.h"
#include "simd/isa_neon.h"

namespace korvanel::neon {

const GridKernels kGridKernels{&WindowKernel<simd::Neon>::buildTables, &ScoreKernel<simd::Neon>::sumScores,
                               &WindowKernel<simd::Neon>::thirdsOf};

}  // namespace korvanel::neon
#endif
