#include "segmentation/detect_segments.h"

#include <algorithm>

#include "pipeline/analysis_constants.h"
#include "pipeline/sad_context.h"
#include "pitch/harmonic_grid.h"
#include "segmentation/run_positions.h"
#include "spectral/batch_spectra.h"

namespace korvanel {
namespace {

// Keeps only the last `count` entries of the run buffer.
void keepLastEntries(VoicedRun& run, std::int32_t count) {
  const std::int32_t drop = run.length() - count;
  if (drop <= 0) return;
  run.energies.erase(run.energies.begin(), run.energies.begin() + drop);
  run.scores.erase(run.scores.begin(), run.scores.begin() + drop);
  run.f0s.erase(run.f0s.begin(), run.f0s.begin() + drop);
}

// Where the driver stands between frames. A run is open exactly while
// lastVoiced != -1, and inRun mirrors that.
struct RunTracker {
  bool prevHigh = false;
  bool inRun = false;
  std::int32_t runStart = -1;
  std::int32_t lastVoiced = -1;
  std::int32_t firstIndex = -1;
  std::int32_t lastIndex = -1;
};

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
// spectra of the next frames ahead of time.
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
      spectra_.measure(samples_, b, limit_);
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
class Driver {
 public:
  Driver(SadContext& context, std::span<const std::int16_t> samples, std::int32_t limit, FrameTrace* trace)
      : ctx_(context), frames_(context, samples, limit), limit_(limit), trace_(trace) {}

  SegmentList run() {
    if (limit_ < ctx_.sampleRate) return std::move(segments_);
    const std::int32_t frames = frameStartCount(limit_, ctx_.hop);
    for (std::int32_t i = 0; i < frames; ++i) visitFrame(i, i * ctx_.hop);
    closeOpenRun(limit_);
    return std::move(segments_);
  }

 private:
  void visitFrame(std::int32_t index, std::int32_t b) {
    const double energy = frames_.energy(index, b);
    if (energy < ctx_.energyThreshold) {
      if (state_.prevHigh) closeOpenRun(b);
      state_.prevHigh = false;
      record(b, energy, 0, 0.0, 0.0);
      return;
    }
    const PitchEstimate estimate = frames_.score();
    if (estimate.voiced != 0) {
      extendRun(b, energy, estimate);
    } else {
      if (state_.lastVoiced != -1 && b - state_.lastVoiced > kGapLimit) closeAfterGap();
      run_.append(energy, 0.0, 0.0);
      if constexpr (Frames::kTrimsIdleRun) trimIdleRun();
    }
    state_.prevHigh = true;
    record(b, energy, estimate.voiced, estimate.score, estimate.f0);
  }

  void extendRun(std::int32_t b, double energy, const PitchEstimate& estimate) {
    const std::int32_t idx = run_.length();
    if (!state_.inRun) {
      state_.firstIndex = idx;
      state_.runStart = b;
      state_.inRun = true;
    }
    state_.lastIndex = idx;
    state_.lastVoiced = b;
    run_.append(energy, estimate.score, estimate.f0);
  }

  // A long loud unvoiced stretch ends the run on the span test alone; the
  // segment ends 700 samples after the latest voiced frame, at most at limit.
  void closeAfterGap() {
    if (state_.lastVoiced - state_.runStart > kRunSpan) {
      const std::int32_t start = std::max(state_.runStart - kRunSpan, 0);
      const std::int32_t end = gapCloseEnd(state_.lastVoiced, kRunSpan, limit_);
      ctx_.recordSegment(segments_, run_, start, end, state_.firstIndex, state_.lastIndex);
    }
    run_.clear();
    state_.lastVoiced = -1;
    state_.inRun = false;
  }

  // While no run is open, only the last kRunSpan / hop entries can still
  // enter a segment: appendRun's window reaches that far before a run's first
  // voiced frame, and nothing else reads older entries. The fast path drops
  // the older ones as they come, so long loud unvoiced audio keeps the buffer
  // at a few entries; the indices of a later run shift with it and select the
  // same entries. The plain path keeps every entry, as the reference does.
  void trimIdleRun() {
    const std::int32_t reach = kRunSpan / ctx_.hop;
    if (state_.lastVoiced == -1 && run_.length() > reach) keepLastEntries(run_, reach);
  }

  void closeOpenRun(std::int32_t endPosition) {
    ctx_.closeRun(segments_, run_, state_.lastVoiced, state_.runStart, state_.firstIndex, state_.lastIndex,
                  state_.inRun, endPosition);
  }

  void record(std::int32_t b, double energy, std::int32_t voiced, double score, double f0) {
    if (trace_ != nullptr) trace_->add(b, energy, voiced, score, f0);
  }

  SadContext& ctx_;
  Frames frames_;
  std::int32_t limit_;
  FrameTrace* trace_;
  RunTracker state_;
  VoicedRun run_;
  SegmentList segments_;
};

}  // namespace

SegmentList detectSegments(std::span<const std::int16_t> samples, std::int32_t limit, FrameTrace* trace) {
  SadContext& context = *currentContext;
  if (context.path == DetectionPath::Plain) return Driver<PlainFrames>(context, samples, limit, trace).run();
  return Driver<FastFrames>(context, samples, limit, trace).run();
}

}  // namespace korvanel
