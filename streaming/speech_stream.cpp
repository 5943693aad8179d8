#include "streaming/speech_stream.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "config/analysis_constants.h"
#include "config/config_rules.h"
#include "pipeline/do_sad.h"
#include "pipeline/sad_context.h"
#include "pitch/harmonic_grid.h"
#include "segmentation/run_follower.h"
#include "segmentation/run_positions.h"
#include "spectral/batch_spectra.h"
#include "streaming/fast_kernels.h"

namespace korvanel {
namespace {

// Samples taken into the window at a time from one large chunk, so that the
// window stays small whatever the chunk size.
inline constexpr std::size_t kPieceSamples = SpeechStream::kMaxTake;
inline constexpr std::int64_t kMaxSamples = INT32_MAX;
// Samples already used that the window keeps until they leave together: four
// batches' worth.
inline constexpr std::size_t kDroppedAtOnce = 4096;

// Moves the first `count` segments of `from` to the end of `to` (without tracks).
void moveLeadingSegments(SegmentList& from, std::int32_t count, SegmentList& to,
                         std::vector<StreamSegment>& out) {
  for (std::int32_t i = 0; i < count; ++i) {
    to.starts.push_back(from.starts[i]);
    to.ends.push_back(from.ends[i]);
    to.levels.push_back(from.levels[i]);
    to.count = to.count + 1;
    out.push_back({from.starts[i], from.ends[i], from.levels[i]});
  }
  from.starts.erase(from.starts.begin(), from.starts.begin() + count);
  from.ends.erase(from.ends.begin(), from.ends.begin() + count);
  from.levels.erase(from.levels.begin(), from.levels.begin() + count);
  from.tracks.erase(from.tracks.begin(), from.tracks.begin() + count);
  from.count = from.count - count;
}

// The frames of `trace` from index `first` on.
FrameTrace framesFrom(const FrameTrace& trace, std::size_t first) {
  const auto from = static_cast<std::ptrdiff_t>(first);
  FrameTrace out;
  out.starts.assign(trace.starts.begin() + from, trace.starts.end());
  out.energies.assign(trace.energies.begin() + from, trace.energies.end());
  out.voiced.assign(trace.voiced.begin() + from, trace.voiced.end());
  out.scores.assign(trace.scores.begin() + from, trace.scores.end());
  out.f0s.assign(trace.f0s.begin() + from, trace.f0s.end());
  return out;
}

}  // namespace

SpeechStream::SpeechStream(const SadConfig& config, DetectionPath path, bool keepTrace, bool handsOutFrames)
    : config_(config), path_(path), keepsTrace_(keepTrace), handsOutFrames_(handsOutFrames) {
  validateConfig(config);
  context_ = std::make_unique<SadContext>(config);
  context_->path = path;
  if (path == DetectionPath::Fast) {
    // Measured and scored by the thread's FastKernels; the context keeps
    // the configuration and the segment store's operations.
    context_->fft.reset();
    context_->frameRe = {};
    context_->frameIm = {};
  }
  const bool recordsFrames = keepTrace || handsOutFrames;
  follower_ = std::make_unique<RunFollower>(*context_, true, 0, recordsFrames ? &trace_ : nullptr);
}

SpeechStream::~SpeechStream() = default;

std::int32_t SpeechStream::decisionLag() const {
  const std::int32_t batchReach = path_ == DetectionPath::Fast ? (kBatchLanes - 1) * context_->hop : 0;
  return context_->fftSize + batchReach + 1;
}

std::int32_t SpeechStream::emissionLag() const { return kMergeDistance + kRunSpan + decisionLag(); }

std::int32_t SpeechStream::tentativeOnset() const {
  const RunTracker& state = follower_->state();
  return finished_ || state.lastVoiced == -1 ? -1 : state.runStart;
}

const Int32Array& SpeechStream::result() const {
  if (!finished_) throw std::logic_error("the stream's result is known only after finish()");
  return result_;
}

// A stream that ends short has no frames, so none leaves before the first
// second has arrived.
FrameTrace SpeechStream::takeFrames() {
  if (!handsOutFrames_) throw std::logic_error("the stream was made without handing out frames");
  if (broken_) throw std::logic_error("the stream failed earlier and cannot continue");
  if (!finished_ && total_ < context_->sampleRate) return {};
  if (!keepsTrace_) return std::exchange(trace_, FrameTrace{});
  FrameTrace taken = framesFrom(trace_, framesTaken_);
  framesTaken_ = trace_.starts.size();
  return taken;
}

void SpeechStream::requireUsable() const {
  if (broken_) throw std::logic_error("the stream failed earlier and cannot continue");
  if (finished_) throw std::logic_error("the stream is finished");
}

void SpeechStream::checkFeed(std::size_t count) const {
  requireUsable();
  if (count > static_cast<std::uint64_t>(kMaxSamples - total_)) {
    throw std::length_error("a stream holds at most 2^31 - 1 samples (the detector counts positions in 32 bits)");
  }
}

bool SpeechStream::feedDecidesFrames(std::size_t count) const {
  const std::int64_t nextStart = std::int64_t{nextFrame_} * context_->hop;
  return total_ + static_cast<std::int64_t>(count) >= nextStart + decisionLag();
}

template <typename Work>
void SpeechStream::guarded(Work&& work) {
  try {
    work();
  } catch (...) {
    broken_ = true;
    throw;
  }
}

void SpeechStream::store(std::span<const std::int16_t> samples) {
  window_.insert(window_.end(), samples.begin(), samples.end());
  total_ += static_cast<std::int64_t>(samples.size());
}

void SpeechStream::decideInto(std::vector<StreamSegment>& out) {
  visitDecidedFrames(false);
  emitFinalSegments(out, false);
  dropDecidedSamples();
}

std::vector<StreamSegment> SpeechStream::feed(std::span<const std::int16_t> samples) {
  checkFeed(samples.size());
  std::vector<StreamSegment> out;
  guarded([&] {
    while (!samples.empty()) {
      const std::size_t piece = std::min(samples.size(), kPieceSamples);
      store(samples.first(piece));
      samples = samples.subspan(piece);
      decideInto(out);
    }
  });
  return out;
}

void SpeechStream::take(std::span<const std::int16_t> samples) {
  if (samples.size() > kMaxTake) throw std::invalid_argument("take() stores at most 16384 samples at a time");
  checkFeed(samples.size());
  guarded([&] { store(samples); });
}

std::vector<StreamSegment> SpeechStream::decide() {
  requireUsable();
  std::vector<StreamSegment> out;
  guarded([&] { decideInto(out); });
  return out;
}

std::vector<StreamSegment> SpeechStream::finish() {
  requireUsable();
  std::vector<StreamSegment> out;
  try {
    if (total_ < context_->sampleRate) {
      // Too short to analyse: no frame, no segment, as runDetection.
      trace_ = FrameTrace{};
      follower_->segments() = SegmentList{};
    } else {
      visitDecidedFrames(true);
      follower_->close(static_cast<std::int32_t>(total_));
      emitFinalSegments(out, true);
    }
    result_ = reduceSegments(emitted_);
  } catch (...) {
    broken_ = true;
    throw;
  }
  finished_ = true;
  window_ = {};
  dropped_ = 0;
  return out;
}

void SpeechStream::visitDecidedFrames(bool atEnd) {
  follower_->setEndBound(static_cast<std::int32_t>(total_));
  const std::int32_t frameCount = atEnd ? frameStartCount(static_cast<std::int32_t>(total_), context_->hop) : INT32_MAX;
  if (path_ == DetectionPath::Plain) {
    visitPlainFrames(frameCount, atEnd);
  } else {
    visitFastFrames(frameCount, atEnd);
  }
}

// Positions in the window are relative to base_; the limit passed to the
// measurement is the samples so far (or, at the end, the final limit), so
// that exactly the frames that fit below the final limit are measured.
void SpeechStream::visitPlainFrames(std::int32_t frameCount, bool atEnd) {
  SadContext& ctx = *context_;
  const auto window = std::span<const std::int16_t>(window_).subspan(dropped_);
  const auto limit = static_cast<std::int32_t>(total_ - base_);
  while (nextFrame_ < frameCount) {
    const std::int64_t b = std::int64_t{nextFrame_} * ctx.hop;
    if (!atEnd && b + ctx.fftSize >= total_) return;
    const double energy = ctx.frameEnergy(window, static_cast<std::int32_t>(b - base_), limit);
    follower_->visit(static_cast<std::int32_t>(b), energy, [&ctx] { return ctx.pitch->scoreFrame(ctx.fft->normSpectrum); });
    ++nextFrame_;
  }
}

void SpeechStream::visitFastFrames(std::int32_t frameCount, bool atEnd) {
  const SadContext& ctx = *context_;
  // Before the end, a batch is measured once the samples hold its last frame.
  const auto batchReady = [&] {
    const std::int64_t afterLastFrame = std::int64_t{nextFrame_ + kBatchLanes - 1} * ctx.hop + ctx.fftSize;
    return nextFrame_ < frameCount && (atEnd || afterLastFrame < total_);
  };
  // Most short blocks complete no batch; they need not look up the thread's kernels.
  if (!batchReady()) return;
  FastKernels& kernels = threadFastKernels(config_);
  BatchSpectra& spectra = kernels.spectra;
  HarmonicGrid& grid = kernels.grid;
  const auto window = std::span<const std::int16_t>(window_).subspan(dropped_);
  const auto limit = static_cast<std::int32_t>(total_ - base_);
  while (batchReady()) {
    const std::int64_t b = std::int64_t{nextFrame_} * ctx.hop;
    spectra.measure(window, static_cast<std::int32_t>(b - base_), limit);
    const std::int32_t lanes = std::min(kBatchLanes, frameCount - nextFrame_);
    for (std::int32_t lane = 0; lane < lanes; ++lane) {
      const auto start = static_cast<std::int32_t>(b + std::int64_t{lane} * ctx.hop);
      follower_->visit(start, spectra.energy(lane), [&] { return grid.scoreFrame(spectra.normSpectrum(lane)); });
    }
    nextFrame_ += lanes;
  }
}

// The last recorded segment can still change only through a later run
// merging into it; every later segment starts at 700 before a run's first
// voiced frame (at least 0), and that frame is the open run's or one not yet
// decided.
bool SpeechStream::lastSegmentIsFinal() const {
  const SegmentList& pending = follower_->segments();
  std::int64_t earliestRun = std::int64_t{nextFrame_} * context_->hop;
  const RunTracker& state = follower_->state();
  if (state.lastVoiced != -1) earliestRun = std::min<std::int64_t>(earliestRun, state.runStart);
  const std::int64_t earliestStart = std::max<std::int64_t>(earliestRun - kRunSpan, 0);
  return earliestStart - pending.ends.back() > kMergeDistance;
}

void SpeechStream::emitFinalSegments(std::vector<StreamSegment>& out, bool all) {
  SegmentList& pending = follower_->segments();
  if (pending.count == 0 || (!all && total_ < context_->sampleRate)) return;
  // Only the last segment can still be merged into.
  const std::int32_t finalCount = all || lastSegmentIsFinal() ? pending.count : pending.count - 1;
  moveLeadingSegments(pending, finalCount, emitted_, out);
  // The stream does not keep tracks; a merge only appends to the last one.
  for (SegmentTrack& track : pending.tracks) track = SegmentTrack{};
}

// Samples no frame needs any more leave the window in one move once there
// are kDroppedAtOnce of them: moving the few thousand still needed to the
// front after every batch cost a 20 ms stream half a percent of its time.
void SpeechStream::dropDecidedSamples() {
  const std::int64_t firstNeeded = std::int64_t{nextFrame_} * context_->hop;
  if (firstNeeded <= base_) return;
  dropped_ += static_cast<std::size_t>(firstNeeded - base_);
  base_ = firstNeeded;
  if (dropped_ < kDroppedAtOnce) return;
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(dropped_));
  dropped_ = 0;
}

}  // namespace korvanel
