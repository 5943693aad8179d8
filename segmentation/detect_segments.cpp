#include "segmentation/detect_segments.h"

#include "pipeline/sad_context.h"
#include "pitch/harmonic_grid.h"
#include "segmentation/run_follower.h"
#include "segmentation/run_positions.h"
#include "spectral/batch_spectra.h"

namespace korvanel {
namespace {

// The plain reference: every frame measured by frameEnergy on its own, every
// loud frame scored by the analyzer's scoreFrame.
class PlainFrames {
 public:
  static constexpr bool kTrimsIdleRun = false;

  PlainFrames(SadContext& context, std::span<const std::int16_t> samples, std::int32_t limit)
      : ctx_(context), samples_(samples), limit_(limit) {}

  double energy(std::int32_t /*index*/, std::int32_t b) { return ctx_.frameEnergy(samples_, b, limit_); }
  PitchEstimate score() { return ctx_.pitch->scoreFrame(ctx_.fft->normSpectrum); }

 private:
  SadContext& ctx_;
  std::span<const std::int16_t> samples_;
  std::int32_t limit_;
};

// The fast path: frames measured kBatchLanes at a time as the driver reaches
// them, and scored on the grid prepared once per call. The driver still
// takes every decision frame by frame, in order; a batch only computes the
// spectra of the next frames ahead of time (and, the whole signal being at
// hand, the batch after it: BatchSpectra::measureAhead).
class FastFrames {
 public:
  static constexpr bool kTrimsIdleRun = true;

  FastFrames(SadContext& context, std::span<const std::int16_t> samples, std::int32_t limit)
      : spectra_(*context.fft, context.hop), grid_(*context.pitch), samples_(samples), limit_(limit) {
    const auto [lo, hi] = grid_.binsRead();
    spectra_.restrictNormalisedBins(lo, hi);
  }

  double energy(std::int32_t index, std::int32_t b) {
    if (batchFirst_ < 0 || index >= batchFirst_ + kBatchLanes) {
      batchFirst_ = index;
      spectra_.measureAhead(samples_, b, limit_);
    }
    lane_ = index - batchFirst_;
    return spectra_.energy(lane_);
  }
  PitchEstimate score() { return grid_.scoreFrame(spectra_.normSpectrum(lane_)); }

 private:
  BatchSpectra spectra_;
  HarmonicGrid grid_;
  std::span<const std::int16_t> samples_;
  std::int32_t limit_;
  std::int32_t batchFirst_ = -1;
  std::int32_t lane_ = 0;
};

template <typename Frames>
SegmentList followFrames(SadContext& context, std::span<const std::int16_t> samples, std::int32_t limit,
                         FrameTrace* trace) {
  if (limit < context.sampleRate) return {};
  Frames frames(context, samples, limit);
  RunFollower follower(context, Frames::kTrimsIdleRun, limit, trace);
  const std::int32_t count = frameStartCount(limit, context.hop);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t b = i * context.hop;
    follower.visit(b, frames.energy(i, b), [&frames] { return frames.score(); });
  }
  follower.close(limit);
  return std::move(follower.segments());
}

}  // namespace

SegmentList detectSegments(SadContext& context, std::span<const std::int16_t> samples, std::int32_t limit,
                           FrameTrace* trace) {
  if (context.path == DetectionPath::Plain) return followFrames<PlainFrames>(context, samples, limit, trace);
  return followFrames<FastFrames>(context, samples, limit, trace);
}

SegmentList detectSegments(std::span<const std::int16_t> samples, std::int32_t limit, FrameTrace* trace) {
  return detectSegments(*currentContext, samples, limit, trace);
}

}  // namespace korvanel
