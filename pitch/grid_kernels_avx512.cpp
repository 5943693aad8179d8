// The harmonic grid's per-frame kernels built for AVX-512F (compiled with -mavx512f).
#include "simd/targets.h"
#if KORVANEL_HAS_X86_KERNELS
#include "pitch/score_kernel.h"
#include "pitch/score_kernel_avx512.h"
#include "pitch/window_kernel.h"
#include "simd/isa_avx512.h"

namespace korvanel::avx512 {

const GridKernels kGridKernels{&WindowKernel<simd::Avx512>::buildTables, &avx512::sumScores,
                               &WindowKernel<simd::Avx512>::thirdsOf};

}  // namespace korvanel::avx512
#endif
