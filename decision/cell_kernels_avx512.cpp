// The cell decision's kernels built for AVX-512F (compiled with -mavx512f).
#include "simd/targets.h"
#if KORVANEL_HAS_X86_KERNELS
#include "decision/cell_kernels.h"
#include "simd/isa_avx512.h"

namespace korvanel::avx512 {

const decision::CellKernels kCellKernels = decision::CellKernel<simd::Avx512>::kSet;

}  // namespace korvanel::avx512
#endif
