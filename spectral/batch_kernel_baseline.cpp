// The batched front end's kernel built for the baseline instruction set (with KORVANEL_SIMD off: plain doubles).
#include "simd/targets.h"
#include "simd/isa_baseline.h"
#include "spectral/batch_kernel.h"

namespace korvanel::baseline {

const BatchKernels kBatchKernels{&BatchKernel<simd::Baseline>::measure, &BatchKernel<simd::Baseline>::normalise,
                                 &BatchKernel<simd::Baseline>::squaredNorms};

}  // namespace korvanel::baseline
