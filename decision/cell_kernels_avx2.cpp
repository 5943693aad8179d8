// The cell decision's kernels built for AVX2 and FMA (compiled with -mavx2 -mfma).
#include "simd/targets.h"
#if KORVANEL_HAS_X86_KERNELS
#include "decision/cell_kernels.h"
#include "simd/isa_avx2.h"

namespace korvanel::avx2 {

const decision::CellKernels kCellKernels = decision::CellKernel<simd::Avx2>::kSet;

}  // namespace korvanel::avx2
#endif
