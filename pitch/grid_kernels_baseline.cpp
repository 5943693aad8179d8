// The harmonic grid's per-frame kernels built for the baseline instruction set (with KORVANEL_SIMD off: plain doubles).
#include "simd/targets.h"
#include "pitch/score_kernel.h"
#include "pitch/window_kernel.h"
#include "simd/isa_baseline.h"

namespace korvanel::baseline {

const GridKernels kGridKernels{&WindowKernel<simd::Baseline>::buildTables, &ScoreKernel<simd::Baseline>::sumScores,
                               &WindowKernel<simd::Baseline>::thirdsOf};

}  // namespace korvanel::baseline
