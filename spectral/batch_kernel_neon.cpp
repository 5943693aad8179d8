// The batched front end's kernel built for AArch64 NEON.
#include "simd/targets.h"
#if KORVANEL_HAS_NEON_KERNELS
#include "simd/isa_neon.h"
#include "spectral/batch_kernel.h"

namespace korvanel::neon {

const BatchKernels kBatchKernels{&BatchKernel<simd::Neon>::measure, &BatchKernel<simd::Neon>::normalise,
                                 &BatchKernel<simd::Neon>::squaredNorms};

}  // namespace korvanel::neon
#endif
