// feedGroup: streams fed together, a chunk each, give what each stream fed
// alone gives, on the plain and the fast path; a refused group takes
// nothing; an allocation failing anywhere in a group feed loses nothing:
// the streams before the failed one took their chunks and kept their
// segments, the failed one is unusable, the rest took nothing, and no
// memory stays behind. This executable links the failing allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "detection_compare.h"
#include "streaming/speech_stream.h"
#include "streaming/stream_group.h"
#include "tests/cpp/failing_allocator.h"

namespace korvanel {
namespace {

using testing::FailingAllocator;
using testing::Pcm;
using Chunk = std::span<const std::int16_t>;

// A few streams, each with a signal and a chunk size of its own.
struct Member {
  Pcm samples;
  // Must not be zero, because stepsOf divides by it.
  std::size_t chunk;
};

// Signals are handed out in rotation, so streams may share one when there are fewer signals than
// sizes. The sizes differ on purpose: members run out of audio at different steps, and the one fed
// a single sample at a time needs as many steps as it has samples.
std::vector<Member> members() {
  const std::vector<testing::SignalCase> signals = testing::drivingSignals();
  const std::size_t sizes[] = {320, 1600, 1, 4097, 16000, 777};
  std::vector<Member> out;
  for (std::size_t i = 0; i < std::size(sizes); ++i) out.push_back({signals[i % signals.size()].samples, sizes[i]});
  return out;
}

// The start is clamped to the signal's length, so a step past the end gives an empty chunk instead
// of an invalid subspan. With 1000 samples and a chunk of 320, step 3 gives the 40 samples from
// 960 and step 4 gives none. The result is a view into m.samples, so the member must outlive it.
Chunk chunkAt(const Member& m, std::size_t step) {
  const std::size_t at = std::min(m.samples.size(), step * m.chunk);
  return Chunk(m.samples).subspan(at, std::min(m.chunk, m.samples.size() - at));
}

// Rounds up for each member and keeps the largest, so the slowest one gets all its audio: 1000
// samples in chunks of 320 take (1000 + 319) / 320 = 4 steps.
std::size_t stepsOf(const std::vector<Member>& group) {
  std::size_t steps = 0;
  for (const Member& m : group) steps = std::max(steps, (m.samples.size() + m.chunk - 1) / m.chunk);
  return steps;
}

std::vector<std::unique_ptr<SpeechStream>> streamsFor(std::size_t count, DetectionPath path) {
  std::vector<std::unique_ptr<SpeechStream>> streams;
  for (std::size_t i = 0; i < count; ++i) streams.push_back(std::make_unique<SpeechStream>(SadConfig{}, path));
  return streams;
}

// The pointers don't own anything; the vector of unique_ptr has to stay alive while they are used.
std::vector<SpeechStream*> pointersTo(const std::vector<std::unique_ptr<SpeechStream>>& streams) {
  std::vector<SpeechStream*> out;
  for (const auto& s : streams) out.push_back(s.get());
  return out;
}

std::vector<Chunk> chunksAt(const std::vector<Member>& group, std::size_t step) {
  std::vector<Chunk> out;
  for (const Member& m : group) out.push_back(chunkAt(m, step));
  return out;
}

TEST(StreamGroupTest, GroupFeedsGiveWhatEachStreamGivesAlone) {
  const std::vector<Member> group = members();
  for (DetectionPath path : {DetectionPath::Plain, DetectionPath::Fast}) {
    SCOPED_TRACE(path == DetectionPath::Plain ? "plain" : "fast");
    const auto together = streamsFor(group.size(), path);
    std::vector<SegmentList> given(group.size());
    // Builds up each stream's segments from what the calls hand back, step by step and then from
    // finish(), so that the returned segments can be checked separately from the stream's own
    // emitted() list.
    const auto collect = [&given](std::size_t i, const std::vector<StreamSegment>& segments) {
      for (const StreamSegment& s : segments) {
        given[i].starts.push_back(s.start);
        given[i].ends.push_back(s.end);
        given[i].levels.push_back(s.level);
        given[i].count += 1;
      }
    };
    for (std::size_t step = 0; step < stepsOf(group); ++step) {
      std::vector<std::vector<StreamSegment>> found;
      feedGroup(pointersTo(together), chunksAt(group, step), found);
      // Fatal rather than an expectation, since the loop below indexes found by stream.
      ASSERT_EQ(found.size(), group.size());
      for (std::size_t i = 0; i < group.size(); ++i) collect(i, found[i]);
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      SpeechStream alone(SadConfig{}, path);
      // Runs for the whole group's step count, so the lone stream also gets the same empty chunks
      // after its audio has ended.
      for (std::size_t step = 0; step < stepsOf(group); ++step) alone.feed(chunkAt(group[i], step));
      alone.finish();
      // Has to come before the comparisons: the lone stream is already finished, and segments
      // returned only by finish() would be missing from given.
      collect(i, together[i]->finish());
      testing::expectSameSegments(alone.emitted(), given[i], false);
      testing::expectSameSegments(alone.emitted(), together[i]->emitted(), false);
      EXPECT_EQ(alone.result(), together[i]->result());
    }
  }
}

TEST(StreamGroupTest, RefusedGroupTakesNothing) {
  const Pcm samples = testing::syllableTrain(3);
  const Chunk chunk(samples);
  struct Refusal {
    std::string name;
    std::size_t finishedAt;  // index of a finished stream (SIZE_MAX: none)
    std::size_t chunks;      // chunks given for the four streams
  };
  // With finished_last, three usable streams come before the finished one, so the case passes only
  // if the whole group is checked before the first stream is fed.
  for (const Refusal& refusal : {Refusal{"finished_first", 0, 4}, Refusal{"finished_last", 3, 4},
                                 Refusal{"too_few_chunks", SIZE_MAX, 3}, Refusal{"too_many_chunks", SIZE_MAX, 5}}) {
    SCOPED_TRACE(refusal.name);
    const auto streams = streamsFor(4, DetectionPath::Fast);
    // Gives every stream a known count of 1000 to start from; any part of the refused chunk that
    // was taken would change it.
    for (const auto& s : streams) s->feed(chunk.first(1000));
    if (refusal.finishedAt != SIZE_MAX) streams[refusal.finishedAt]->finish();
    std::vector<std::vector<StreamSegment>> found;
    EXPECT_ANY_THROW(feedGroup(pointersTo(streams), std::vector<Chunk>(refusal.chunks, chunk), found));
    EXPECT_TRUE(found.empty());
    for (const auto& s : streams) EXPECT_EQ(s->sampleCount(), 1000);
  }
  std::vector<std::vector<StreamSegment>> found;
  EXPECT_NO_THROW(feedGroup({}, {}, found));
  EXPECT_TRUE(found.empty());
}

// What a group of fresh streams gives for one step after a common start.
struct GroupStep {
  std::vector<std::int64_t> countsAfter;
  std::vector<std::vector<StreamSegment>> found;
};

// Repeats the same group step with the 1st, 2nd, 3rd and so on allocation failing, until n exceeds
// the number the step makes and the feed succeeds. Each round is compared with one undisturbed
// run.
TEST(StreamGroupTest, FailingAllocationAnywhereLosesNothing) {
  const std::vector<Member> group = {{testing::joined({testing::syllableTrain(3), testing::silenceOf(30000)}), 24000},
                                     {testing::joined({testing::syllableTrain(3), testing::silenceOf(9000)}), 30000},
                                     {testing::noiseOf(2.0, 9000, 4), 8000}};
  // Every round needs new streams in the same state, since a failed feed can leave one unusable.
  // The first chunk is fed before the allocator is armed, so its allocations aren't counted.
  const auto prepared = [&] {
    auto streams = streamsFor(group.size(), DetectionPath::Fast);
    for (std::size_t i = 0; i < group.size(); ++i) streams[i]->feed(chunkAt(group[i], 0));
    return streams;
  };
  const std::vector<Chunk> next = chunksAt(group, 1);
  GroupStep undisturbed;
  {
    const auto streams = prepared();
    feedGroup(pointersTo(streams), next, undisturbed.found);
    for (const auto& s : streams) undisturbed.countsAfter.push_back(s->sampleCount());
  }
  ASSERT_FALSE(undisturbed.found[0].empty()) << "the step must emit segments";
  bool succeeded = false;
  int brokenUnchanged = 0;
  std::size_t deepestFailure = 0;  // streams fed before the failing one, at most
  for (std::int64_t n = 1; !succeeded; ++n) {
    ASSERT_LT(n, 100000) << "a group feed that never gets through";
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    // Counted before the inner scope opens and compared after it closes, when the streams and
    // found are destroyed. The trace above lives through both counts and so doesn't upset the
    // balance.
    const std::int64_t blocksBefore = FailingAllocator::liveBlocks();
    {
      const auto streams = prepared();
      std::vector<std::vector<StreamSegment>> found;
      std::vector<std::int64_t> countsBefore;
      for (const auto& s : streams) countsBefore.push_back(s->sampleCount());
      FailingAllocator::armAt(n);
      bool failed = false;
      try {
        // pointersTo runs while armed too, so the earliest failures can strike before feedGroup is
        // entered, leaving found empty and all streams untouched.
        feedGroup(pointersTo(streams), next, found);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      const std::int64_t made = FailingAllocator::attempts();
      // Disarmed before the checks, whose own allocations could otherwise hit the countdown.
      FailingAllocator::disarm();
      succeeded = !failed;
      if (succeeded) {
        EXPECT_LT(made, n) << "the failing allocation was reached, yet the feed succeeded";
        EXPECT_EQ(found.size(), group.size());
      }
      // The number of entries in found marks where the feed stopped. With one entry, stream 0 must
      // match the undisturbed run, stream 1 is the one that failed and stream 2 must be untouched.
      // After a success all three take the first branch.
      const std::size_t fed = found.size();
      if (failed) deepestFailure = std::max(deepestFailure, fed);
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (i < fed) {
          EXPECT_EQ(streams[i]->sampleCount(), undisturbed.countsAfter[i]);
          ASSERT_EQ(found[i].size(), undisturbed.found[i].size());
          for (std::size_t j = 0; j < found[i].size(); ++j) {
            EXPECT_EQ(found[i][j].start, undisturbed.found[i][j].start);
            EXPECT_EQ(found[i][j].end, undisturbed.found[i][j].end);
            // Compares bit patterns, so even a difference in the last bit of the level counts.
            EXPECT_EQ(testing::bitsOf(found[i][j].level), testing::bitsOf(undisturbed.found[i][j].level));
          }
        } else if (i == fed && failed && streams[i]->sampleCount() != countsBefore[i]) {
          EXPECT_THROW(streams[i]->checkFeed(0), std::logic_error) << "a stream that failed while fed goes on";
        } else if (i == fed && failed) {
          // Failed at the start of its feed, or before any stream was fed.
          try {
            // Either outcome is accepted here, as an unchanged count doesn't tell whether this
            // stream's feed had begun; only the refusals are counted.
            streams[i]->checkFeed(0);
          } catch (const std::logic_error&) {
            ++brokenUnchanged;  // (the stream failed before taking a sample)
          }
        } else {
          EXPECT_EQ(streams[i]->sampleCount(), countsBefore[i]) << "stream " << i << " took its chunk";
          EXPECT_NO_THROW(streams[i]->checkFeed(0));
        }
      }
    }
    EXPECT_EQ(FailingAllocator::liveBlocks(), blocksBefore) << "memory left behind";
  }
  EXPECT_GT(brokenUnchanged, 0) << "no failure at the start of a stream's feed was tried";
  // For three streams this is 2: the last stream failed at least once after two were fed, and no
  // failure came after all three were recorded.
  EXPECT_EQ(deepestFailure, group.size() - 1) << "failures in every stream's feed were tried";
}

}  // namespace
}  // namespace korvanel
