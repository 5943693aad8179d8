// The streaming driver against the whole-signal detection: for every way of
// cutting a signal into chunks (1 sample to the whole signal), on the plain
// and the fast path, the emitted segments in order with their levels, the
// frame trace and the final result are runDetection's and do_sad's, bit for
// bit; segments come out within the stated latency, never before 16000
// samples; frames handed out as they are decided are the trace, on time;
// the tentative onset comes within its bound; the buffered samples stay
// bounded; streams in parallel threads do not meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "detection_compare.h"
#include "config/analysis_constants.h"
#include "pipeline/do_sad.h"
#include "pipeline/sad_context.h"
#include "spectral/batch_spectra.h"
#include "streaming/speech_stream.h"

namespace korvanel {
namespace {

using testing::expectSameSegments;
using testing::expectSameTrace;
using testing::Pcm;
using testing::SignalCase;
using testing::syllableTrain;

struct Chunking {
  std::string name;
  std::vector<std::size_t> sizes;  // cycled through
};

std::vector<Chunking> chunkings(std::uint64_t seed) {
  testing::Xorshift rng(seed);
  const auto randomSizes = [&rng](std::size_t lo, std::size_t hi) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 97; ++i) sizes.push_back(lo + rng.next() % (hi - lo + 1));
    return sizes;
  };
  std::vector<std::size_t> mixed;
  const std::size_t awkward[] = {1, 7, 127, 128, 129, 1023, 2048, 2945, 4000, 16000, 40000};
  for (int i = 0; i < 61; ++i) mixed.push_back(awkward[rng.next() % std::size(awkward)]);
  return {{"one_sample", {1}},
          {"tiny", randomSizes(1, 40)},
          {"small", randomSizes(1, 700)},
          {"medium", randomSizes(300, 6000)},
          {"large", randomSizes(5000, 70000)},
          {"mixed", mixed},
          {"whole", {SIZE_MAX}}};
}

struct FramesTaken {
  std::int64_t fed = 0;     // samples fed when taken
  std::size_t total = 0;    // frames taken by then, these included
};

struct StreamRun {
  SegmentList emitted;                   // in emission order
  std::vector<std::int64_t> emittedAt;   // samples fed when each was emitted (finish: total + 1)
  Int32Array result;
  FrameTrace trace;
  FrameTrace taken;                      // the frames handed out, joined
  std::vector<FramesTaken> takings;      // after every feed
};

void append(FrameTrace& to, const FrameTrace& frames) {
  for (std::size_t i = 0; i < frames.starts.size(); ++i) {
    to.add(frames.starts[i], frames.energies[i], frames.voiced[i], frames.scores[i], frames.f0s[i]);
  }
}

void takeFrames(StreamRun& run, SpeechStream& stream) {
  append(run.taken, stream.takeFrames());
  run.takings.push_back({stream.sampleCount(), run.taken.starts.size()});
}

void collect(StreamRun& run, const std::vector<StreamSegment>& segments, std::int64_t at) {
  for (const StreamSegment& s : segments) {
    run.emitted.starts.push_back(s.start);
    run.emitted.ends.push_back(s.end);
    run.emitted.levels.push_back(s.level);
    run.emitted.count += 1;
    run.emittedAt.push_back(at);
  }
}

// keepTrace: the stream keeps its whole trace beside the frames it hands out.
StreamRun streamInChunks(const Pcm& samples, const std::vector<std::size_t>& sizes, DetectionPath path,
                         const SadConfig& config = SadConfig{}, bool keepTrace = true) {
  SpeechStream stream(config, path, keepTrace, true);
  StreamRun run;
  std::size_t at = 0;
  for (std::size_t i = 0; at < samples.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], samples.size() - at);
    const auto out = stream.feed(std::span(samples).subspan(at, n));
    collect(run, out, stream.sampleCount());
    takeFrames(run, stream);
    at += n;
  }
  const auto out = stream.finish();
  collect(run, out, stream.sampleCount() + 1);
  append(run.taken, stream.takeFrames());
  run.result = stream.result();
  run.trace = stream.trace();
  return run;
}

// None before the first second; after it, every frame at b by the time
// b + lag samples have been fed.
void expectFramesOnTime(const FrameTrace& expected, const StreamRun& run, std::int32_t lag) {
  for (const FramesTaken& taking : run.takings) {
    if (taking.fed < 16000) {
      ASSERT_EQ(taking.total, 0u) << "frames handed out at " << taking.fed << " samples";
      continue;
    }
    const auto due = static_cast<std::size_t>(
        std::count_if(expected.starts.begin(), expected.starts.end(),
                      [&](std::int32_t b) { return std::int64_t{b} + lag <= taking.fed; }));
    ASSERT_GE(taking.total, due) << "frames late at " << taking.fed << " samples";
  }
}

std::vector<SignalCase> streamSignals() {
  std::vector<SignalCase> out = testing::drivingSignals();
  out.push_back({"empty", {}});
  out.push_back({"loud_noise_long_then_speech",
                 testing::joined({testing::noiseOf(6.0, 7000, 9), syllableTrain(3), testing::noiseOf(3.0, 7000, 10)})});
  out.push_back({"speech_from_sample_0", testing::truncated(syllableTrain(5, {}, 0, 0), 30000)});
  return out;
}

class StreamChunkingTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StreamChunkingTest, EveryChunkingGivesTheWholeSignalSegments) {
  const Pcm& samples = GetParam().samples;
  const auto limit = static_cast<std::int32_t>(samples.size());
  for (DetectionPath path : {DetectionPath::Plain, DetectionPath::Fast}) {
    FrameTrace expectedTrace;
    const SegmentList expected = runDetection(samples, limit, &expectedTrace, path);
    for (const Chunking& chunking : chunkings(samples.size())) {
      if (path == DetectionPath::Plain && chunking.name == "one_sample" && samples.size() > 50000) continue;
      SCOPED_TRACE(std::string(path == DetectionPath::Plain ? "plain " : "fast ") + chunking.name);
      const StreamRun run = streamInChunks(samples, chunking.sizes, path);
      expectSameSegments(expected, run.emitted, false);
      EXPECT_EQ(run.result, reduceSegments(expected));
      expectSameTrace(expectedTrace, run.trace);
      expectSameTrace(expectedTrace, run.taken);
      expectFramesOnTime(expectedTrace, run, SpeechStream(SadConfig{}, path).decisionLag());
      for (std::int64_t at : run.emittedAt) EXPECT_GE(at, 16000) << "emitted before the first second was in";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StreamChunkingTest, ::testing::ValuesIn(streamSignals()),
                         [](const auto& info) { return info.param.name; });

// The signals must exercise what the property is about: segments, merges
// within 4000 samples and separate segments beyond it.
TEST(StreamChunkingTest, SignalsCoverMergesAndSplits) {
  const auto segmentsOf = [](const Pcm& samples) {
    return runDetection(samples, static_cast<std::int32_t>(samples.size()), nullptr, DetectionPath::Fast).count;
  };
  EXPECT_EQ(segmentsOf(testing::trainsWithPause(1650)), 1);
  EXPECT_EQ(segmentsOf(testing::trainsWithPause(1700)), 2);
  EXPECT_EQ(segmentsOf(testing::truncated(syllableTrain(6), 15999)), 0);
  EXPECT_GT(segmentsOf(testing::truncated(syllableTrain(6), 16000)), 0);
}

TEST(StreamChunkingTest, TunedConfigurationMatchesDetectSpeechsDriver) {
  SadConfig config;
  config.energyThreshold = 900.0;
  config.scoreThreshold = 0.2;
  config.f0Min = 90;
  config.f0Max = 420;
  config.f0Step = 4;
  const Pcm samples = testing::joined({testing::noiseOf(1.0, 300, 3), syllableTrain(5), testing::noiseOf(1.0, 300, 4)});
  SadContext context(config);
  for (DetectionPath path : {DetectionPath::Plain, DetectionPath::Fast}) {
    context.path = path;
    const SegmentList expected = detectSegments(context, samples, static_cast<std::int32_t>(samples.size()));
    EXPECT_GT(expected.count, 0);
    for (const Chunking& chunking : chunkings(5)) {
      if (chunking.name == "one_sample") continue;
      expectSameSegments(expected, streamInChunks(samples, chunking.sizes, path, config).emitted, false);
    }
  }
}

// Fed one sample at a time: a segment ending at E is out once E + emissionLag
// samples (and 16000) are in, unless a voiced run that may still merge into
// it is open; then it is out as soon as that run has closed.
TEST(StreamLatencyTest, SegmentsComeOutWithinTheBound) {
  for (const SignalCase& signal : streamSignals()) {
    for (DetectionPath path : {DetectionPath::Plain, DetectionPath::Fast}) {
      if (path == DetectionPath::Plain && signal.samples.size() > 50000) continue;
      SCOPED_TRACE(signal.name + (path == DetectionPath::Plain ? " plain" : " fast"));
      const SegmentList expected =
          runDetection(signal.samples, static_cast<std::int32_t>(signal.samples.size()), nullptr, path);
      SpeechStream stream(SadConfig{}, path);
      std::int32_t emitted = 0;
      std::int32_t onsetBefore = -1;
      for (std::size_t i = 0; i < signal.samples.size(); ++i) {
        const auto out = stream.feed(std::span(signal.samples).subspan(i, 1));
        const std::int64_t have = stream.sampleCount();
        emitted += static_cast<std::int32_t>(out.size());
        for (std::int32_t k = emitted; k < expected.count; ++k) {
          const std::int64_t due = std::max<std::int64_t>(expected.ends[k] + stream.emissionLag(), 16000);
          if (have < due) break;
          // Overdue only behind an open run that may merge into it, or that
          // closed at this very sample (it is then out now).
          const std::int32_t onset = stream.tentativeOnset();
          const bool blocked = onset != -1 && onset - kRunSpan - expected.ends[k] <= kMergeDistance;
          ASSERT_TRUE(blocked) << "segment " << k << " ending at " << expected.ends[k] << " still held at " << have;
        }
        if (!out.empty() && have > std::max<std::int64_t>(expected.ends[emitted - 1] + stream.emissionLag(), 16000)) {
          // Late: the run that held it back has just closed.
          ASSERT_NE(onsetBefore, -1);
          ASSERT_NE(stream.tentativeOnset(), onsetBefore);
        }
        onsetBefore = stream.tentativeOnset();
      }
      stream.finish();
    }
  }
}

// A segment followed within 4700 samples by a long steady tone (a voiced run
// whose pitch track fails) is held until the tone's run closes, then emitted
// with the end it had.
TEST(StreamLatencyTest, AnOpenRunThatMayMergeHoldsTheSegment) {
  const Pcm samples = testing::joined({syllableTrain(4, {}, 2000, 0), testing::harmonic(2.0, 150, 150, 5000),
                                       testing::silenceOf(12000)});
  const SegmentList expected = runDetection(samples, static_cast<std::int32_t>(samples.size()));
  ASSERT_EQ(expected.count, 1);
  SpeechStream stream;
  std::int64_t emittedAt = -1;
  for (std::size_t i = 0; i < samples.size() && emittedAt < 0; i += 16) {
    if (!stream.feed(std::span(samples).subspan(i, 16)).empty()) emittedAt = stream.sampleCount();
  }
  const std::int64_t toneEnd = samples.size() - 12000;
  EXPECT_GT(emittedAt, expected.ends[0] + stream.emissionLag());
  EXPECT_GT(emittedAt, toneEnd - 2048);
  EXPECT_LE(emittedAt, toneEnd + stream.decisionLag() + 16);
}

TEST(StreamLatencyTest, StatedLags) {
  EXPECT_EQ(SpeechStream(SadConfig{}, DetectionPath::Fast).decisionLag(), 2945);
  EXPECT_EQ(SpeechStream(SadConfig{}, DetectionPath::Fast).emissionLag(), 7645);
  EXPECT_EQ(SpeechStream(SadConfig{}, DetectionPath::Plain).decisionLag(), 2049);
  EXPECT_EQ(SpeechStream(SadConfig{}, DetectionPath::Plain).emissionLag(), 6749);
}

// The tentative onset names a voiced frame of the signal, within decisionLag
// samples of that frame's start.
TEST(StreamLatencyTest, TentativeOnsetComesWithinTheBound) {
  for (const SignalCase& signal : streamSignals()) {
    for (DetectionPath path : {DetectionPath::Plain, DetectionPath::Fast}) {
      if (path == DetectionPath::Plain && signal.samples.size() > 50000) continue;
      SCOPED_TRACE(signal.name + (path == DetectionPath::Plain ? " plain" : " fast"));
      FrameTrace trace;
      runDetection(signal.samples, static_cast<std::int32_t>(signal.samples.size()), &trace, path);
      SpeechStream stream(SadConfig{}, path);
      std::int32_t previous = -1;
      int onsets = 0;
      for (std::size_t i = 0; i < signal.samples.size(); ++i) {
        stream.feed(std::span(signal.samples).subspan(i, 1));
        const std::int32_t onset = stream.tentativeOnset();
        if (onset != previous && onset != -1) {
          ++onsets;
          EXPECT_LE(stream.sampleCount() - onset, stream.decisionLag());
          // (A signal shorter than a second has no whole-signal frames.)
          const auto frame = static_cast<std::size_t>(onset / 128);
          if (!trace.voiced.empty()) {
            ASSERT_LT(frame, trace.voiced.size());
            EXPECT_EQ(trace.voiced[frame], 1) << "onset at " << onset;
          }
        }
        previous = onset;
      }
      if (runDetection(signal.samples, static_cast<std::int32_t>(signal.samples.size())).count > 0) {
        EXPECT_GT(onsets, 0);
      }
    }
  }
}

// feedDecidesFrames tells beforehand whether a feed decides a frame (the
// binding holds the interpreter lock through the feeds that only store).
TEST(StreamLatencyTest, FeedDecidesFramesForetellsTheTrace) {
  const Pcm speech = testing::joined({syllableTrain(4), testing::noiseOf(1.0, 9000, 3)});
  for (DetectionPath path : {DetectionPath::Plain, DetectionPath::Fast}) {
    for (const Chunking& chunking : chunkings(7)) {
      if (chunking.name == "whole") continue;
      SCOPED_TRACE(std::string(path == DetectionPath::Plain ? "plain " : "fast ") + chunking.name);
      SpeechStream stream(SadConfig{}, path, true);
      int deciding = 0, storing = 0;
      for (std::size_t i = 0, at = 0; at < speech.size(); ++i) {
        const std::size_t n = std::min(chunking.sizes[i % chunking.sizes.size()], speech.size() - at);
        const bool foretold = stream.feedDecidesFrames(n);
        const std::size_t framesBefore = stream.trace().starts.size();
        stream.feed(std::span(speech).subspan(at, n));
        ASSERT_EQ(foretold, stream.trace().starts.size() > framesBefore) << "at sample " << at << ", " << n << " fed";
        (foretold ? deciding : storing) += 1;
        at += n;
      }
      EXPECT_GT(deciding, 0);
      if (chunking.name == "one_sample" || chunking.name == "tiny") {
        EXPECT_GT(storing, deciding);
      }
    }
  }
}

TEST(StreamStateTest, CheckFeedRefusesWhatFeedRefuses) {
  SpeechStream stream;
  EXPECT_NO_THROW(stream.checkFeed(INT32_MAX));
  EXPECT_THROW(stream.checkFeed(std::size_t{INT32_MAX} + 1), std::length_error);
  stream.feed(Pcm(100, 0));
  EXPECT_THROW(stream.checkFeed(std::size_t{INT32_MAX} - 99), std::length_error);
  EXPECT_EQ(stream.sampleCount(), 100);
  stream.finish();
  EXPECT_THROW(stream.checkFeed(1), std::logic_error);
}

TEST(StreamMemoryTest, BufferedSamplesStayBounded) {
  const Pcm speech = testing::joined({syllableTrain(8), testing::noiseOf(2.0, 9000, 1)});
  SpeechStream stream;
  // The undecided frames' samples, and fewer than 4096 already used.
  const std::int64_t bound = 2048 + kBatchLanes * 128 + 4095;
  for (int round = 0; round < 12; ++round) {
    for (std::size_t at = 0; at < speech.size(); at += 999) {
      stream.feed(std::span(speech).subspan(at, std::min<std::size_t>(999, speech.size() - at)));
      ASSERT_LE(stream.bufferedSamples(), bound + 999);
    }
    stream.feed(speech);  // one large chunk
    ASSERT_LE(stream.bufferedSamples(), bound);
  }
  stream.finish();
  EXPECT_GT(stream.emitted().count, 10);
}

TEST(StreamStateTest, FinishEndsTheStream) {
  SpeechStream stream;
  EXPECT_THROW(stream.result(), std::logic_error);
  stream.feed(Pcm(20000, 0));
  EXPECT_TRUE(stream.finish().empty());
  EXPECT_EQ(stream.result(), Int32Array{0});
  EXPECT_TRUE(stream.finished());
  EXPECT_THROW(stream.feed(Pcm(10, 0)), std::logic_error);
  EXPECT_THROW(stream.finish(), std::logic_error);
  SadConfig refused;
  refused.f0Step = 0;
  EXPECT_THROW(SpeechStream{refused}, std::invalid_argument);
}

// Without the whole trace the stream holds only the frames not yet taken.
TEST(StreamFramesTest, FramesHandedOutWithoutTheTraceAreTheTrace) {
  for (const SignalCase& signal : streamSignals()) {
    SCOPED_TRACE(signal.name);
    FrameTrace expected;
    runDetection(signal.samples, static_cast<std::int32_t>(signal.samples.size()), &expected, DetectionPath::Fast);
    for (const Chunking& chunking : chunkings(signal.samples.size() + 1)) {
      if (chunking.name == "one_sample") continue;
      SCOPED_TRACE(chunking.name);
      const StreamRun run = streamInChunks(signal.samples, chunking.sizes, DetectionPath::Fast, SadConfig{}, false);
      expectSameTrace(expected, run.taken);
      EXPECT_TRUE(run.trace.starts.empty()) << "taken frames are not kept";
    }
  }
}

TEST(StreamFramesTest, OnlyAStreamMadeForItHandsOutFrames) {
  SpeechStream stream;
  EXPECT_THROW(stream.takeFrames(), std::logic_error);
  SpeechStream live(SadConfig{}, DetectionPath::Fast, false, true);
  live.feed(testing::truncated(syllableTrain(6), 15999));
  EXPECT_TRUE(live.takeFrames().starts.empty());  // decided, but the stream may end short
  live.finish();
  EXPECT_TRUE(live.takeFrames().starts.empty());
}

TEST(StreamStateTest, ShortStreamReportsNothingButKeepsNoFrames) {
  const Pcm speech = testing::truncated(syllableTrain(6), 15999);
  SpeechStream stream(SadConfig{}, DetectionPath::Fast, true);
  EXPECT_TRUE(stream.feed(speech).empty());
  EXPECT_FALSE(stream.trace().starts.empty());  // decided, not reported
  EXPECT_TRUE(stream.finish().empty());
  EXPECT_TRUE(stream.trace().starts.empty());
  EXPECT_EQ(stream.result(), Int32Array{0});
}

// Eight streams in eight threads, fed in different chunkings, give what
// one thread gives.
TEST(StreamThreadTest, ParallelStreamsMatchSequentialOnes) {
  const auto signals = streamSignals();
  constexpr int kThreads = 8;
  const auto job = [&](int i) {
    const Pcm& samples = signals[static_cast<std::size_t>(i) * 3 % signals.size()].samples;
    return streamInChunks(samples, chunkings(i)[static_cast<std::size_t>(i) % 6 + 1].sizes, DetectionPath::Fast);
  };
  std::vector<StreamRun> sequential, parallel(kThreads);
  for (int i = 0; i < kThreads; ++i) sequential.push_back(job(i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { parallel[i] = job(i); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    expectSameSegments(sequential[i].emitted, parallel[i].emitted, false);
    EXPECT_EQ(sequential[i].result, parallel[i].result);
  }
}

}  // namespace
}  // namespace korvanel
