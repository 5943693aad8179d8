// RunFollower: the detection driver's decisions, one frame at a time.
//
// Given each frame's start and energy in order (and, for a frame at or above
// the energy threshold, its pitch estimate on demand), it keeps the run
// tracker, the run buffer and the segment list exactly as the frame loop of
// detectSegments does; close(limit) is the loop's final close. The whole-
// signal driver and the streaming driver both run on it, so they take the
// same decisions by construction; only where the frames come from differs.
//
// endBound is the limit as far as it is known: the gap close ends a segment
// at min(lastVoiced + 700, limit). A gap close happens only at a measured
// frame b > lastVoiced + 2000 (so b + fftSize < limit), where lastVoiced + 700
// lies below every bound the streaming driver can pass (the samples it has,
// which exceed b + fftSize), so any such bound gives the whole-signal end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "pipeline/sad_context.h"
#include "segmentation/detect_segments.h"
#include "segmentation/run_positions.h"
#include "config/analysis_constants.h"

namespace korvanel {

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

class RunFollower {
 public:
  // trimsIdleRun: drop run-buffer entries no segment can read any more (see
  // trimIdleRun); the plain reference keeps them all.
  RunFollower(const SadContext& context, bool trimsIdleRun, std::int32_t endBound, FrameTrace* trace)
      : ctx_(context), trimsIdleRun_(trimsIdleRun), endBound_(endBound), trace_(trace) {}

  // One frame at start b with its energy; score() gives its PitchEstimate and
  // is called only for a frame at or above the energy threshold.
  template <typename Score>
  void visit(std::int32_t b, double energy, Score&& score) {
    if (energy < ctx_.energyThreshold) {
      if (state_.prevHigh) close(b);
      state_.prevHigh = false;
      record(b, energy, 0, 0.0, 0.0);
      return;
    }
    const PitchEstimate estimate = std::forward<Score>(score)();
    if (estimate.voiced != 0) {
      extendRun(b, energy, estimate);
    } else {
      if (state_.lastVoiced != -1 && b - state_.lastVoiced > kGapLimit) closeAfterGap();
      run_.append(energy, 0.0, 0.0);
      if (trimsIdleRun_) trimIdleRun();
    }
    state_.prevHigh = true;
    record(b, energy, estimate.voiced, estimate.score, estimate.f0);
  }

  // closeRun with endPosition: at a low-energy frame, and once at the limit.
  void close(std::int32_t endPosition) {
    ctx_.closeRun(segments_, run_, state_.lastVoiced, state_.runStart, state_.firstIndex, state_.lastIndex,
                  state_.inRun, endPosition);
  }

  void setEndBound(std::int32_t endBound) { endBound_ = endBound; }
  const RunTracker& state() const { return state_; }
  SegmentList& segments() { return segments_; }

 private:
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
      const std::int32_t end = gapCloseEnd(state_.lastVoiced, kRunSpan, endBound_);
      ctx_.recordSegment(segments_, run_, start, end, state_.firstIndex, state_.lastIndex);
    }
    run_.clear();
    state_.lastVoiced = -1;
    state_.inRun = false;
  }

  // While no run is open, only the last kRunSpan / hop entries can still
  // enter a segment: appendRun's window reaches that far before a run's first
  // voiced frame, and nothing else reads older entries. Dropping the older
  // ones as they come keeps the buffer at a few entries through long loud
  // unvoiced audio; the indices of a later run shift with it and select the
  // same entries.
  void trimIdleRun() {
    const std::int32_t reach = kRunSpan / ctx_.hop;
    const std::int32_t drop = run_.length() - reach;
    if (state_.lastVoiced != -1 || drop <= 0) return;
    run_.energies.erase(run_.energies.begin(), run_.energies.begin() + drop);
    run_.scores.erase(run_.scores.begin(), run_.scores.begin() + drop);
    run_.f0s.erase(run_.f0s.begin(), run_.f0s.begin() + drop);
  }

  void record(std::int32_t b, double energy, std::int32_t voiced, double score, double f0) {
    if (trace_ != nullptr) trace_->add(b, energy, voiced, score, f0);
  }

  const SadContext& ctx_;
  bool trimsIdleRun_;
  std::int32_t endBound_;
  FrameTrace* trace_;
  RunTracker state_;
  VoicedRun run_;
  SegmentList segments_;
};

}  // namespace korvanel
