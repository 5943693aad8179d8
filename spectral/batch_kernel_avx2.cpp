// The batched front end's kernel built for AVX2 and FMA (compiled with -mavx2 -mfma).
#include "simd/targets.h"
#if KORVANEL_HAS_X86_KERNELS
#include "simd/isa_avx2.h"
#include "spectral/batch_kernel.h"

namespace korvanel::avx2 {

const BatchKernels kBatchKernels{&BatchKernel<simd::Avx2>::measure, &BatchKernel<simd::Avx2>::normalise,
                                 &BatchKernel<simd::Avx2>::squaredNorms};

}  // namespace korvanel::avx2
#endif
