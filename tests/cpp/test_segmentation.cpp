// Speech segmentation: the pitch-track check, the segment store and the
// detection driver's run tracker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pipeline/do_sad.h"
#include "pipeline/sad_context.h"
#include "test_signals.h"

namespace korvanel {
namespace {

using testing::PrintTo;

using testing::Pcm;

// A zero f0 marks an unvoiced entry and gets score 0.0, any other gets 0.5. Energies grow by one
// per entry, so no two are alike.
VoicedRun runOf(const std::vector<double>& f0s) {
  VoicedRun run;
  for (std::size_t i = 0; i < f0s.size(); ++i) run.append(10000.0 + i, f0s[i] != 0.0 ? 0.5 : 0.0, f0s[i]);
  return run;
}

// ---------------------------------------------------------------- pitch track

struct TrackCase {
  const char* name;
  std::vector<double> f0s;
  // Half-open range of run entries: 1, 3 covers entries 1 and 2.
  std::int32_t first, last;
  bool passes;
};

class PitchTrack : public ::testing::TestWithParam<TrackCase> {};

TEST_P(PitchTrack, SpreadAndStretchBounds) {
  const TrackCase& c = GetParam();
  const SadContext ctx{SadConfig{}};
  // The check answers with the doubles 1.0 and 0.0, not with a bool.
  EXPECT_EQ(ctx.checkPitchTrack(runOf(c.f0s), c.first, c.last), c.passes ? 1.0 : 0.0);
}

// A track passes when the spread of its pitch, the population standard deviation, lies strictly
// between 10 and 100 and its voiced stretches are longer than two entries on average. The values
// 120, 140, 120, 140 have mean 130 and spread exactly 10, so they fail; 119 and 141 give 11 and
// pass. Stretches of two and three average 2.5 and pass, three stretches of two do not. Empty,
// reversed and wholly unvoiced ranges fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, PitchTrack,
    ::testing::Values(
        TrackCase{"TwoStretchesOfThree", {100, 120, 140, 0, 100, 120, 140}, 0, 7, true},
        TrackCase{"SteadyPitch", {120, 120, 120, 120, 120, 120}, 0, 6, false},
        TrackCase{"MeanStretchExactlyTwo", {100, 130, 0, 100, 130, 0, 100, 130}, 0, 8, false},
        TrackCase{"SubrangeSpreadTen", {100, 120, 140, 160}, 1, 3, false},
        TrackCase{"SpreadExactlyTen", {120, 140, 120, 140}, 0, 4, false},
        TrackCase{"SpreadEleven", {119, 141, 119, 141}, 0, 4, true},
        TrackCase{"SpreadExactlyHundred", {100, 300, 100, 300}, 0, 4, false},
        TrackCase{"StretchesOfTwoAndThree", {100, 120, 140, 0, 0, 100, 120, 140, 0}, 1, 9, true},
        TrackCase{"UnvoicedEdgesFormNoStretch", {0, 0, 100, 120, 140, 0}, 0, 6, true},
        TrackCase{"StretchReachingRangeEnd", {100, 120, 140}, 0, 3, true},
        TrackCase{"EmptyRange", {100, 120, 140}, 2, 2, false},
        TrackCase{"ReversedRange", {100, 120, 140}, 3, 0, false},
        TrackCase{"OnlyUnvoiced", {0, 0, 0, 0}, 0, 4, false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- segment store

void expectConsistent(const SegmentList& s) {
  // The arrays of a segment list run in parallel, one entry per segment. An ASSERT that fails here
  // ends only this helper, and the calling test goes on.
  const auto n = static_cast<std::size_t>(s.count);
  ASSERT_EQ(s.levels.size(), n);
  ASSERT_EQ(s.starts.size(), n);
  ASSERT_EQ(s.ends.size(), n);
  ASSERT_EQ(s.tracks.size(), n);
  for (const SegmentTrack& t : s.tracks) {
    EXPECT_EQ(t.scores.size(), t.energies.size());
    EXPECT_EQ(t.f0s.size(), t.energies.size());
  }
}

class SegmentStore : public ::testing::Test {
 protected:
  // The context is const, so closeRun and recordSegment report through the list, run and flags
  // passed to them.
  const SadContext ctx{SadConfig{}};
  SegmentList segments;

  // A run of `length` voiced entries with a gliding, plausible pitch track;
  // entry i has energy `energy`, or 100 + i when energy is 0.
  static VoicedRun glidingRun(std::int32_t length, double energy = 0.0) {
    VoicedRun run;
    // Pitch climbs 10 Hz per entry. Eight entries run from 100 to 170 Hz with a spread of about
    // 22.9, well inside the accepted band.
    for (std::int32_t i = 0; i < length; ++i) run.append(energy != 0.0 ? energy : 100.0 + i, 0.5, 100.0 + 10.0 * i);
    return run;
  }
};

// With no run open, the buffered entries must stay. The driver relies on this to carry loud
// unvoiced frames over a quiet stretch into the next run.
TEST_F(SegmentStore, CloseWithoutOpenRunChangesNothing) {
  VoicedRun run = runOf({0, 0, 0});
  std::int32_t lastVoiced = -1;
  bool inRun = false;
  ctx.closeRun(segments, run, lastVoiced, 0, 0, 2, inRun, 5000);
  EXPECT_EQ(run.length(), 3);
  EXPECT_EQ(lastVoiced, -1);
  EXPECT_FALSE(inRun);
  EXPECT_EQ(segments.count, 0);
}

struct CloseCase {
  const char* name;
  // Both are sample positions; their difference is the span that is tested.
  std::int32_t runStart, lastVoiced;
  bool steadyPitch;
  std::int32_t segmentStart;  // -1: no segment
};

class CloseRun : public SegmentStore, public ::testing::WithParamInterface<CloseCase> {};

// The buffer, the latest voiced position and the open flag are reset whether or not a segment is
// stored, so a rejected run leaves nothing behind for the next one.
TEST_P(CloseRun, SpanAndTrackDecideAndBufferIsAlwaysCleared) {
  const CloseCase& c = GetParam();
  VoicedRun run = glidingRun(8);
  // A constant pitch has spread 0, so the track check fails although the span is long enough.
  if (c.steadyPitch) std::fill(run.f0s.begin(), run.f0s.end(), 150.0);
  std::int32_t lastVoiced = c.lastVoiced;
  bool inRun = true;
  ctx.closeRun(segments, run, lastVoiced, c.runStart, 0, 7, inRun, 30000);
  EXPECT_EQ(run.length(), 0);
  EXPECT_EQ(lastVoiced, -1);
  EXPECT_FALSE(inRun);
  expectConsistent(segments);
  if (c.segmentStart < 0) {
    EXPECT_EQ(segments.count, 0);
  } else {
    ASSERT_EQ(segments.count, 1);
    EXPECT_EQ(segments.starts[0], c.segmentStart);
    EXPECT_EQ(segments.ends[0], 30000);
  }
}

// The span must exceed 700 samples, so 5700 - 5000 is refused and 701 is accepted. On the grid of
// 128 samples that means at least six hops, 768 samples, as five give only 640. A stored segment
// starts 700 samples before the run, 5000 becoming 4300, but never below 0: 512 becomes 0.
INSTANTIATE_TEST_SUITE_P(Cases, CloseRun,
                         ::testing::Values(CloseCase{"SpanExactly700", 5000, 5700, false, -1},
                                           CloseCase{"SpanOf701", 5000, 5701, false, 4300},
                                           CloseCase{"SixHops", 5120, 5888, false, 4420},
                                           CloseCase{"FailedTrack", 5000, 6000, true, -1},
                                           CloseCase{"StartClampedAtZero", 512, 2000, false, 0},
                                           CloseCase{"StartExactlyZero", 700, 2000, false, 0}),
                         [](const auto& info) { return info.param.name; });

struct MergeCase {
  const char* name;
  std::int32_t start;
  bool merges;
};

class MergeDistance : public SegmentStore, public ::testing::WithParamInterface<MergeCase> {};

// Only the start of the second segment varies; the first always ends at 10000. A merge keeps the
// old start, takes the new end and appends the new track to the old one.
TEST_P(MergeDistance, AtMost4000SamplesMerges) {
  const MergeCase& c = GetParam();
  const VoicedRun first = glidingRun(12, 8000.0);
  ctx.recordSegment(segments, first, 3000, 10000, 0, 11);
  const VoicedRun second = glidingRun(12, 6000.0);
  ctx.recordSegment(segments, second, c.start, 20000, 0, 11);
  expectConsistent(segments);
  if (c.merges) {
    ASSERT_EQ(segments.count, 1);
    EXPECT_EQ(segments.starts, (Int32Array{3000}));
    EXPECT_EQ(segments.ends, (Int32Array{20000}));
    // Twelve entries from each run, since both windows are clipped to the run's own length.
    EXPECT_EQ(segments.tracks[0].energies.size(), 24u);
    // The old level of 4000 is already half of 8000. The merge averages it with the full mean of
    // the new window, so the result is not the level of one window over all 24 entries.
    EXPECT_EQ(segments.levels[0], 5000.0);  // (6000 + 4000) * 0.5
  } else {
    ASSERT_EQ(segments.count, 2);
    EXPECT_EQ(segments.starts, (Int32Array{3000, c.start}));
    EXPECT_EQ(segments.ends, (Int32Array{10000, 20000}));
    EXPECT_EQ(segments.levels, (Float64Array{4000.0, 3000.0}));  // half the window mean
  }
}

// Distance is the new start minus the previous end: 14000 - 10000 = 4000 still merges and 4001
// does not. An overlap gives -1000 and merges as well.
INSTANTIATE_TEST_SUITE_P(Cases, MergeDistance,
                         ::testing::Values(MergeCase{"Distance4000", 14000, true},
                                           MergeCase{"Distance4001", 14001, false},
                                           MergeCase{"Overlapping", 9000, true}),
                         [](const auto& info) { return info.param.name; });

struct WindowCase {
  const char* name;
  std::int32_t length, firstIndex, lastIndex;
  std::int32_t lo, hi;  // expected window of run entries
};

class RunWindow : public SegmentStore, public ::testing::WithParamInterface<WindowCase> {};

// The window goes from max(firstIndex - 5, 0) up to, but not including, min(lastIndex + 5,
// length). Indices 6 and 10 of a 20-entry run give entries 1 to 14, and a last index of 19 is cut
// off at 20.
TEST_P(RunWindow, FiveEntriesBeforeFourAfter) {
  const WindowCase& c = GetParam();
  // Energies of 100 + i differ from entry to entry, so a window shifted by one changes both the
  // copied track and the level.
  const VoicedRun run = glidingRun(c.length);
  ctx.recordSegment(segments, run, 1000, 2000, c.firstIndex, c.lastIndex);
  expectConsistent(segments);
  const SegmentTrack& track = segments.tracks[0];
  EXPECT_EQ(track.energies, Float64Array(run.energies.begin() + c.lo, run.energies.begin() + c.hi));
  EXPECT_EQ(track.f0s, Float64Array(run.f0s.begin() + c.lo, run.f0s.begin() + c.hi));
  double sum = 0.0;
  for (std::int32_t i = c.lo; i < c.hi; ++i) sum += run.energies[i];
  // Half the mean energy of the window. Entries 1 to 14 hold 101 to 114, with mean 107.5 and level
  // 53.75. The sums are whole numbers, so exact equality holds.
  EXPECT_EQ(segments.levels[0], sum / (c.hi - c.lo) * 0.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunWindow,
                         ::testing::Values(WindowCase{"FirstIndexThree", 20, 3, 10, 0, 15},
                                           WindowCase{"FirstIndexFive", 20, 5, 10, 0, 15},
                                           WindowCase{"FirstIndexSix", 20, 6, 10, 1, 15},
                                           WindowCase{"LastIndexAtEnd", 20, 8, 19, 3, 20},
                                           WindowCase{"LastIndexFiveBeforeEnd", 20, 8, 15, 3, 20},
                                           WindowCase{"SingleEntry", 1, 0, 0, 0, 1}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- driver

// One detection with its per-frame trace, and views of it: the frames at or
// above the energy threshold are exactly the run buffer's entries.
struct Detection {
  SegmentList segments;
  FrameTrace trace;
  std::vector<std::size_t> loud;  // trace indices of frames at or above 5500

  // The trace also holds frames that no longer fit below the limit. Their energy is 0.0, which
  // keeps them out of loud.
  Detection(const Pcm& pcm, std::int32_t limit) {
    segments = runDetection(pcm, limit, &trace);
    for (std::size_t i = 0; i < trace.starts.size(); ++i) {
      if (trace.energies[i] >= 5500.0) loud.push_back(i);
    }
  }
  bool voiced(std::size_t frame) const { return trace.voiced[frame] != 0; }
  std::size_t firstVoiced() const {
    // Without a voiced frame this yields the trace length, which is no valid index, so callers
    // need a signal with voice in it.
    return std::find(trace.voiced.begin(), trace.voiced.end(), 1) - trace.voiced.begin();
  }
  std::size_t lastVoiced() const {
    // Without a voiced frame the result wraps round to the largest size_t.
    return trace.voiced.rend() - std::find(trace.voiced.rbegin(), trace.voiced.rend(), 1) - 1;
  }
  std::int32_t start(std::size_t frame) const { return trace.starts[frame]; }
  // Position of a frame among the loud frames.
  std::int32_t loudIndex(std::size_t frame) const {
    // A frame that is not loud yields loud.size(), one past the last valid index.
    return static_cast<std::int32_t>(std::find(loud.begin(), loud.end(), frame) - loud.begin());
  }
  // Energies of loud frames [from, to) by loud index.
  Float64Array loudEnergies(std::int32_t from, std::int32_t to) const {
    Float64Array out;
    for (std::int32_t i = from; i < to; ++i) out.push_back(trace.energies[loud[i]]);
    return out;
  }
};

// First frame start at or after which frames no longer fit below limit.
std::int32_t firstUnmeasured(std::int32_t limit) {
  // The comparison is strict, so a frame that would end exactly at the limit does not count. For
  // 16000 the result is 13952, as 13952 + 2048 is not below 16000.
  std::int32_t b = 0;
  while (b + 2048 < limit) b += 128;
  return b;
}

Pcm glide(double seconds) {
  Pcm pcm;
  testing::appendHarmonic(pcm, seconds, 120.0, 200.0, 8000.0);
  return pcm;
}

// Checks both sides of the minimum length: 15999 leaves the trace empty, while 16000 is analysed.
TEST(DetectionDriver, LimitBelowSampleRateAnalysesNothing) {
  const Pcm pcm = glide(1.2);
  const Detection below(pcm, 15999);
  EXPECT_EQ(below.segments.count, 0);
  EXPECT_TRUE(below.trace.starts.empty());

  const Detection at(pcm, 16000);
  // One trace entry per hop, 16000 / 128, including the last 16 starts from 13952 on, whose frames
  // are not measured.
  EXPECT_EQ(at.trace.starts.size(), 125u);
  ASSERT_EQ(at.segments.count, 1);
  // The voice begins with the signal, so the 700-sample lead is cut off at 0.
  EXPECT_EQ(at.segments.starts[0], 0);
  EXPECT_EQ(at.segments.ends[0], firstUnmeasured(16000));
}

TEST(DetectionDriver, RunEndsAtFirstLowEnergyFrame) {
  Pcm pcm = glide(1.2);
  testing::appendSilence(pcm, 1.0);
  const Detection d(pcm, static_cast<std::int32_t>(pcm.size()));
  const std::size_t first = d.firstVoiced(), last = d.lastVoiced();
  // The search ends because the signal closes with a second of silence.
  std::size_t low = last;
  while (d.trace.energies[low] >= 5500.0) ++low;

  ASSERT_EQ(d.segments.count, 1);
  EXPECT_EQ(d.segments.starts[0], std::max(d.start(first) - 700, 0));
  EXPECT_EQ(d.segments.ends[0], d.start(low));
  // Rules out the other way of ending a run, 700 samples after the latest voiced frame, which
  // applies when loud unvoiced frames follow.
  EXPECT_NE(d.segments.ends[0], d.start(last) + 700);
  const std::int32_t firstIndex = d.loudIndex(first), lastIndex = d.loudIndex(last);
  const auto runLength = static_cast<std::int32_t>(d.loud.size());  // every loud frame belongs to the run
  // The expected window uses positions among the loud frames, because quiet frames are not put in
  // the run buffer.
  EXPECT_EQ(d.segments.tracks[0].energies,
            d.loudEnergies(std::max(firstIndex - 5, 0), std::min(lastIndex + 5, runLength)));
}

TEST(DetectionDriver, RunReachingTheEndClosesAtFirstUnmeasuredFrame) {
  Pcm pcm;
  testing::appendSilence(pcm, 0.5);
  testing::appendHarmonic(pcm, 1.0, 120.0, 200.0, 8000.0);
  const auto limit = static_cast<std::int32_t>(pcm.size());
  const Detection d(pcm, limit);
  ASSERT_EQ(d.segments.count, 1);
  // No clamp is needed here, as half a second of silence, 8000 samples, comes before the voice.
  EXPECT_EQ(d.segments.starts[0], d.start(d.firstVoiced()) - 700);
  EXPECT_EQ(d.segments.ends[0], firstUnmeasured(limit));
  // The last trace entry is a frame that did not fit below the limit, so it reports 0.0 and not
  // the energy of the tone.
  EXPECT_EQ(d.trace.energies.back(), 0.0);
}

// A steady tone fails the pitch-track check when silence ends it, but loud
// noise after it closes the run on the span test alone, 2048 samples
// (sixteen hops) after its latest voiced frame.
TEST(DetectionDriver, GapCloseAfterLoudUnvoicedFramesSkipsTrackCheck) {
  Pcm tone;
  testing::appendHarmonic(tone, 1.2, 150.0, 150.0, 8000.0);

  Pcm thenSilence = tone;
  testing::appendSilence(thenSilence, 1.0);
  const Detection quiet(thenSilence, static_cast<std::int32_t>(thenSilence.size()));
  // More than six hops between first and last voiced frame is over 768 samples, so the span test
  // passes and only the track check can have refused the segment.
  EXPECT_GT(quiet.lastVoiced() - quiet.firstVoiced(), 6u);
  EXPECT_EQ(quiet.segments.count, 0);

  Pcm thenNoise = tone;
  testing::appendNoise(thenNoise, 1.0, 8000.0, 1);
  testing::appendSilence(thenNoise, 0.5);
  const Detection loud(thenNoise, static_cast<std::int32_t>(thenNoise.size()));
  const std::size_t last = loud.lastVoiced();
  // Guards the scenario: had a quiet or voiced frame come within these sixteen, the run would not
  // have closed by the gap rule.
  for (std::size_t f = last + 1; f <= last + 16; ++f) {
    ASSERT_GE(loud.trace.energies[f], 5500.0) << f;
    ASSERT_FALSE(loud.voiced(f)) << f;
  }
  ASSERT_EQ(loud.segments.count, 1);
  EXPECT_EQ(loud.segments.starts[0], 0);
  EXPECT_EQ(loud.segments.ends[0], loud.start(last) + 700);
  // Closed before the sixteenth unvoiced frame was appended: the window
  // still reaches four entries past the latest voiced frame.
  const std::int32_t lastIndex = loud.loudIndex(last);
  // The tone is loud from the first frame, so the window starts at entry 0 and ends after four
  // unvoiced entries.
  EXPECT_EQ(loud.segments.tracks[0].energies, loud.loudEnergies(0, lastIndex + 5));
}

// Loud unvoiced frames inside a run: up to fifteen (at most 2000 samples
// after the latest voiced frame) keep it open, and the segment's track is one
// unbroken window of the buffer; the sixteenth closes the run, and the next
// run, merged into the same segment, adds a second window that starts with
// that frame.
struct UnvoicedGap {
  const char* name;
  double noiseSeconds;
  std::int32_t frames;  // loud unvoiced frames between the two voiced stretches
};

class UnvoicedStretch : public ::testing::TestWithParam<UnvoicedGap> {};

// Both pitch glides are separated by noise only, so a run can end between them just by the gap
// rule. Fifteen hops are 1920 samples and stay within the 2000 allowed; sixteen are 2048 and
// exceed it.
TEST_P(UnvoicedStretch, SixteenthFrameClosesTheRun) {
  const UnvoicedGap& c = GetParam();
  Pcm pcm;
  testing::appendSilence(pcm, 0.5);
  testing::appendHarmonic(pcm, 0.6, 120.0, 200.0, 8000.0);
  testing::appendNoise(pcm, c.noiseSeconds, 12000.0, 5);
  testing::appendHarmonic(pcm, 0.6, 200.0, 120.0, 8000.0);
  testing::appendSilence(pcm, 0.5);
  const Detection d(pcm, static_cast<std::int32_t>(pcm.size()));
  const std::size_t first = d.firstVoiced(), last = d.lastVoiced();
  std::size_t gapStart = first;  // first unvoiced frame of the longest gap
  std::int32_t longestGap = 0, gap = 0;
  for (std::size_t f = first; f <= last; ++f) {
    // Every frame between the first and the last voiced one must be loud, otherwise silence would
    // have closed the run.
    ASSERT_GE(d.trace.energies[f], 5500.0);
    gap = d.voiced(f) ? 0 : gap + 1;
    if (gap > longestGap) {
      longestGap = gap;
      // Position of the first frame of the current gap: a gap of 3 seen at f = 12 began at frame
      // 10.
      gapStart = f + 1 - gap;
    }
  }
  // Confirms that the noise really produced the intended gap. Frames overlap, so its length cannot
  // be read off the duration: 0.09 s is 1440 samples, little more than eleven hops, yet gives
  // fifteen unvoiced frames.
  ASSERT_EQ(longestGap, c.frames);

  ASSERT_EQ(d.segments.count, 1);
  EXPECT_EQ(d.segments.starts[0], d.start(first) - 700);
  const std::int32_t firstIndex = d.loudIndex(first), lastIndex = d.loudIndex(last);
  Float64Array expected = d.loudEnergies(firstIndex - 5, lastIndex + 5);
  if (c.frames > 15) {
    const std::int32_t lastBeforeGap = d.loudIndex(gapStart - 1);
    expected = d.loudEnergies(firstIndex - 5, lastBeforeGap + 5);
    // Closing empties the buffer before the sixteenth unvoiced frame goes in, so the second window
    // starts there, one entry before the next voiced frame, and cannot reach the usual five back.
    // Unvoiced entries 5 to 15 of the gap are in neither window.
    const Float64Array second = d.loudEnergies(lastBeforeGap + 16, lastIndex + 5);
    expected.insert(expected.end(), second.begin(), second.end());
  }
  EXPECT_EQ(d.segments.tracks[0].energies, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnvoicedStretch,
                         ::testing::Values(UnvoicedGap{"FifteenFramesKeepRunOpen", 0.09, 15},
                                           UnvoicedGap{"SixteenFramesCloseRun", 0.098, 16}),
                         [](const auto& info) { return info.param.name; });

// Entries of loud unvoiced frames are not dropped by a quiet stretch: they
// stay in the buffer and fall into the next run's window.
TEST(DetectionDriver, LoudEntriesSurviveQuietStretchIntoNextRun) {
  Pcm pcm;
  testing::appendSilence(pcm, 0.5);
  testing::appendNoise(pcm, 0.1, 8000.0, 2);
  testing::appendSilence(pcm, 0.3);
  testing::appendHarmonic(pcm, 1.0, 120.0, 200.0, 20.0);  // loud only when well inside a frame
  testing::appendSilence(pcm, 0.5);
  const Detection d(pcm, static_cast<std::int32_t>(pcm.size()));
  const std::size_t first = d.firstVoiced();
  // A quiet frame directly before the run proves that the entries ahead of it in the buffer were
  // kept across a pause.
  ASSERT_LT(d.trace.energies[first - 1], 5500.0);  // quiet just before the run
  const std::int32_t firstIndex = d.loudIndex(first);
  // The lead of the window needs five loud entries before the first voiced one; fewer would make
  // the index below negative.
  ASSERT_GE(firstIndex, 5);

  ASSERT_EQ(d.segments.count, 1);
  const SegmentTrack& track = d.segments.tracks[0];
  ASSERT_GT(track.energies.size(), 5u);
  EXPECT_EQ(Float64Array(track.energies.begin(), track.energies.begin() + 5),
            d.loudEnergies(firstIndex - 5, firstIndex));
  // The lead consists of unvoiced noise frames, which are stored with a pitch of 0.0.
  EXPECT_EQ(Float64Array(track.f0s.begin(), track.f0s.begin() + 5), Float64Array(5, 0.0));
}

struct SyllableGap {
  const char* name;
  double silence;  // seconds between two gliding syllables
  std::int32_t segments;
};

class SyllablePair : public ::testing::TestWithParam<SyllableGap> {};

// A pause of 0.3 s is 4800 samples, but the merge distance is shorter: it runs from the first
// quiet frame to 700 samples before the next voiced frame, and that frame can itself start inside
// the pause. It comes out at 4000 or less, while the 9600 samples of the longer pause stay above.
TEST_P(SyllablePair, MergeOrSplitByDistance) {
  const SyllableGap& c = GetParam();
  Pcm pcm;
  testing::appendSilence(pcm, 0.5);
  testing::appendHarmonic(pcm, 0.6, 120.0, 200.0, 8000.0);
  testing::appendSilence(pcm, c.silence);
  testing::appendHarmonic(pcm, 0.6, 200.0, 120.0, 8000.0);
  testing::appendSilence(pcm, 0.5);
  const Detection d(pcm, static_cast<std::int32_t>(pcm.size()));
  ASSERT_EQ(d.segments.count, c.segments);
  expectConsistent(d.segments);
  EXPECT_EQ(d.segments.starts[0], d.start(d.firstVoiced()) - 700);
  std::size_t low = d.lastVoiced();
  while (d.trace.energies[low] >= 5500.0) ++low;
  // Holds for one segment and for two, because a merge moves the end of the kept segment to that
  // of the later run.
  EXPECT_EQ(d.segments.ends.back(), d.start(low));
}

INSTANTIATE_TEST_SUITE_P(Cases, SyllablePair,
                         ::testing::Values(SyllableGap{"ShortPauseMerges", 0.3, 1},
                                           SyllableGap{"LongPauseSplits", 0.6, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(DetectionDriver, SilenceAndNoiseGiveNoSegment) {
  Pcm silence;
  testing::appendSilence(silence, 2.0);
  EXPECT_EQ(Detection(silence, 32000).segments.count, 0);
  Pcm noise;
  testing::appendNoise(noise, 2.0, 8000.0, 9);
  const Detection d(noise, 32000);
  EXPECT_EQ(d.segments.count, 0);
  // Over a hundred noise frames reach the energy threshold, so the missing segment is owed to the
  // pitch scoring and not to a lack of energy.
  EXPECT_GT(d.loud.size(), 100u);
}

}  // namespace
}  // namespace korvanel
