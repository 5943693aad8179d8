// The harmonic grid's per-frame kernels built for AVX2 and FMA (compiled with -mavx2 -mfma).
#include "simd/targets.h"
#if KORVANEL_HAS_X86_KERNELS
#include "pitch/score_kernel.h"
#include "pitch/score_kernel_avx2.h"
#include "pitch/window_kernel.h"
#include "simd/isa_avx2.h"

namespace korvanel::avx2 {

const GridKernels kGridKernels{&WindowKernel<simd::Avx2>::buildTables, &avx2::sumScores,
                               &WindowKernel<simd::Avx2>::thirdsOf};

}  // namespace korvanel::avx2
#endif
