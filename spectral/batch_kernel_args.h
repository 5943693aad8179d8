// What the batched front end's kernel reads and writes for one batch of
// kBatchLanes frames, as raw pointers (BatchSpectra lays the arrays out),
// and the kernel entries of every build (spectral/batch_kernel_<isa>.cpp).
#pragma once

#include <cstdint>

#include "simd/dispatch.h"
#include "spectral/column_layout.h"

namespace korvanel {

struct BatchKernelArgs {
  const std::int16_t* frames[kBatchLanes] = {};  // first sample of each lane's frame
  // Shared-column form (columns set): samples[0 .. available) are the
  // batch's samples from its first frame start on; columns has room for
  // fftSize / 16 columns of kColumnRows, columnConstants holds one row of
  // kColumnConstants per column.
  const std::int16_t* samples = nullptr;
  std::int64_t available = 0;
  double* columns = nullptr;
  const double* columnConstants = nullptr;
  const double* window = nullptr;
  // Twiddle factor k of the stage with half-span c at index c + k.
  const double* twiddleRe = nullptr;
  const double* twiddleIm = nullptr;
  const std::int32_t* binAt = nullptr;  // bin held by even position 2i after the stages, at i
  // (fftSize + kColumnPoints) * 2 * kBatchLanes doubles; a pass of W lanes
  // keeps point t's real parts at 2Wt, its imaginary parts at 2Wt + W.
  double* work = nullptr;
  double* mags = nullptr;  // bin k of lane l at kBatchLanes * k + l
  // Magnitudes of an earlier batch, laid out as mags, whose squared norms go
  // to sums instead of this batch's own: their chain of dependent additions
  // then runs between this batch's column stages (shared-column form), and
  // this batch's own are left to a later call. nullptr: this batch's own,
  // after its transform.
  const double* pendingMags = nullptr;
  double* sums = nullptr;  // per lane: sum of m[k]^2, k = 1..n-1, of mags or pendingMags
  std::int32_t halfSize = 0;
  std::int32_t fftSize = 0;
};

// The normalised rows: rows[l * halfSize + k] = mags[k][l] / norms[l], for k
// in [lo, hi).
struct NormaliseArgs {
  const double* mags = nullptr;
  const double* norms = nullptr;  // kBatchLanes
  double* rows = nullptr;
  std::int32_t halfSize = 0;
  std::int32_t lo = 0;
  std::int32_t hi = 0;
};

struct BatchKernels {
  void (*measure)(const BatchKernelArgs&);
  void (*normalise)(const NormaliseArgs&);
  void (*squaredNorms)(const BatchKernelArgs&);  // sums of mags alone, no transform
};

namespace baseline { extern const BatchKernels kBatchKernels; }
namespace avx2 { extern const BatchKernels kBatchKernels; }
namespace avx512 { extern const BatchKernels kBatchKernels; }
namespace neon { extern const BatchKernels kBatchKernels; }

}  // namespace korvanel
