// The cell kernels' set that runs, compiled for the baseline instruction set as every caller is.
#include "decision/cell_kernel_args.h"

namespace korvanel::decision {

const CellKernels& activeCellKernels() { return *KORVANEL_KERNEL_TABLE(kCellKernels).active(); }

}  // namespace korvanel::decision
