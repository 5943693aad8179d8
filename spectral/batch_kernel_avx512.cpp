// The batched front end's kernel built for AVX-512F (compiled with -mavx512f).
#include "simd/targets.h"
#if KORVANEL_HAS_X86_KERNELS
#include "simd/isa_avx512.h"
#include "spectral/batch_kernel.h"

namespace korvanel::avx512 {

const BatchKernels kBatchKernels{&BatchKernel<simd::Avx512>::measure, &BatchKernel<simd::Avx512>::normalise,
                                 &BatchKernel<simd::Avx512>::squaredNorms};

}  // namespace korvanel::avx512
#endif
