// SpeechStream: the detector on audio that arrives a piece at a time.
//
// Fed 16 kHz mono int16 samples in chunks of any size, it emits each speech
// segment as soon as nothing later in the signal can change it, and the
// segments it emits, in order, with their levels, are bit for bit those of
// runDetection on the whole signal with the limit at its end; finish()'s
// result() is do_sad's. That holds for every way of cutting the signal.
//
//   SpeechStream stream;                            // SadConfig{}, fast path
//   for (chunk : audio) for (StreamSegment s : stream.feed(chunk)) use(s);
//   for (StreamSegment s : stream.finish()) use(s);
//   Int32Array triple = stream.result();           // do_sad's
//
// How: the frame loop, run tracker and segment store (RunFollower) are kept
// between calls. A frame at start b is decided once b + fftSize < samples so
// far (it is then measured whatever the final limit), on the fast path once
// every frame of its batch of kBatchLanes is; the rest waits for more samples
// or finish(), which applies the final limit. A segment is final when no
// later run can merge into it: the earliest start a later segment can have
// (700 before the open run's first voiced frame, or before the first frame
// not yet decided) lies more than 4000 samples after its end. Nothing is
// emitted before 16000 samples have arrived; a stream that ends shorter
// reports no speech (and no frames), as do_sad does.
//
// Latency, in samples of the stream (fast path; plain path in brackets): a
// segment ending at E is emitted by the time E + 7645 [6749] samples have
// arrived (478 ms), and never before 16000 - unless a voiced run that began
// within 4700 samples after E is still open then: such a run may still merge
// into the segment, so the segment waits until that run has closed and the
// frames up to E + 4700 are decided (when the run is dropped) or goes on
// with it (when merged). tentativeOnset() reports the first voiced frame of
// an open run within 2945 [2049] samples (184 ms) of that frame's start: a
// run that may still come to nothing (too short, implausible pitch track).
//
// Frames handed out (handsOutFrames): each decided frame, as the whole-
// signal trace records it, is ready for takeFrames() once decided and the
// first 16000 samples have arrived; taken in order they are that trace,
// whatever the chunking. A frame at start b is decided by the time
// b + decisionLag() samples have arrived (2945 [2049]).
//
// Memory, a few kilobytes: the samples of the undecided frames (at most
// fftSize + kBatchLanes * hop, plus one piece of a large chunk while it is
// taken in, and fewer than 4096 already used, which leave together), the open run (three values per loud frame), the segments, the
// per-frame trace when kept and the frames not yet taken when handed out.
//
// A stream owns its configuration and context and touches no process-wide
// state; different streams may run in different threads. The fast path's
// working arrays are the calling thread's (FastKernels), used only during a
// call. One stream is not safe for use by two threads at once. A failed call (std::bad_alloc) leaves
// the stream unusable: later calls throw std::logic_error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "config/sad_config.h"
#include "segmentation/detect_segments.h"
#include "segmentation/segment_types.h"

namespace korvanel {

struct SadContext;
class RunFollower;

struct StreamSegment {
  std::int32_t start = 0;  // sample position, inclusive
  std::int32_t end = 0;    // sample position, exclusive
  double level = 0.0;
};

class SpeechStream {
 public:
  // Throws ConfigError for a configuration validateConfig refuses.
  explicit SpeechStream(const SadConfig& config = SadConfig{}, DetectionPath path = DetectionPath::Fast,
                        bool keepTrace = false, bool handsOutFrames = false);
  ~SpeechStream();
  SpeechStream(const SpeechStream&) = delete;
  SpeechStream& operator=(const SpeechStream&) = delete;

  // Takes the next samples; returns the segments that became final. Throws
  // std::length_error, before taking any of them, when the stream would pass
  // 2^31 - 1 samples (the detector counts positions in 32 bits), and
  // std::logic_error after finish().
  std::vector<StreamSegment> feed(std::span<const std::int16_t> samples);

  // feed() in two steps, for a caller that copies the samples in under one
  // lock and decides the frames under another: take() stores at most
  // kMaxTake samples (refusing what feed() refuses, and longer chunks with
  // std::invalid_argument, taking nothing), decide() then returns what
  // feed() would have. take(s) and decide() give feed(s)'s segments.
  static constexpr std::size_t kMaxTake = 16384;
  void take(std::span<const std::int16_t> samples);
  std::vector<StreamSegment> decide();

  // Throws what feed() of `count` samples would refuse them with, taking
  // nothing: lets a caller check many streams before feeding any.
  void checkFeed(std::size_t count) const;

  // Whether feeding `count` more samples decides a frame, the costly part of
  // a feed; a feed that does not only stores the samples (a copy).
  bool feedDecidesFrames(std::size_t count) const;

  // Ends the signal: returns the remaining segments. Once only.
  std::vector<StreamSegment> finish();

  bool finished() const { return finished_; }
  std::int64_t sampleCount() const { return total_; }
  // Start of the open voiced run's first voiced frame, or -1. Tentative.
  std::int32_t tentativeOnset() const;
  // After finish(): {first start, last end, mean level} or {0}, do_sad's.
  const Int32Array& result() const;
  // Every segment emitted so far (tracks are not kept).
  const SegmentList& emitted() const { return emitted_; }
  // Samples held: those of the frames not yet decided, and fewer than 4096
  // already used that leave together.
  std::int64_t bufferedSamples() const { return static_cast<std::int64_t>(window_.size()); }
  // Every decided frame, when keepTrace; empty for a stream that ended short.
  // Without keepTrace, with handsOutFrames: the frames not yet taken.
  const FrameTrace& trace() const { return trace_; }
  // The frames ready since the last call (see above); also after finish().
  // Throws std::logic_error unless handsOutFrames, or after a failed call.
  FrameTrace takeFrames();

  // Samples past its start after which a frame is decided (2049, fast path 2945).
  std::int32_t decisionLag() const;
  // Samples past a segment's end after which it is emitted unless a run that
  // may merge is open (6749, fast path 7645).
  std::int32_t emissionLag() const;

 private:
  void requireUsable() const;
  // Runs work; a failure leaves the stream unusable.
  template <typename Work>
  void guarded(Work&& work);
  void store(std::span<const std::int16_t> samples);
  void decideInto(std::vector<StreamSegment>& out);
  void visitDecidedFrames(bool atEnd);
  void visitPlainFrames(std::int32_t frameCount, bool atEnd);
  void visitFastFrames(std::int32_t frameCount, bool atEnd);
  bool lastSegmentIsFinal() const;
  void emitFinalSegments(std::vector<StreamSegment>& out, bool all);
  void dropDecidedSamples();

  SadConfig config_;
  DetectionPath path_;
  std::unique_ptr<SadContext> context_;
  bool keepsTrace_;
  bool handsOutFrames_;
  FrameTrace trace_;
  std::size_t framesTaken_ = 0;  // of trace_, when it keeps every frame
  std::unique_ptr<RunFollower> follower_;
  // Samples [base_, total_), after the dropped_ first entries, which no
  // frame needs any more (fewer than 4096: they leave in one move).
  std::vector<std::int16_t> window_;
  std::size_t dropped_ = 0;
  std::int64_t base_ = 0;
  std::int64_t total_ = 0;
  std::int32_t nextFrame_ = 0;        // index of the first frame not yet visited
  SegmentList emitted_;
  Int32Array result_;
  bool finished_ = false;
  bool broken_ = false;
};

}  // namespace korvanel
