// The cell decision's kernels built for AArch64 NEON.
#include "simd/targets.h"
#if KORVANEL_HAS_NEON_KERNELS
#include "decision/cell_kernels.h"
#include "simd/isa_neon.h"

namespace korvanel::neon {

const decision::CellKernels kCellKernels = decision::CellKernel<simd::Neon>::kSet;

}  // namespace korvanel::neon
#endif
