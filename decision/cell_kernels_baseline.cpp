// The cell decision's kernels built for the baseline instruction set (with KORVANEL_SIMD off: plain doubles).
#include "decision/cell_kernels.h"
#include "simd/isa_baseline.h"

namespace korvanel::baseline {

const decision::CellKernels kCellKernels = decision::CellKernel<simd::Baseline>::kSet;

}  // namespace korvanel::baseline
