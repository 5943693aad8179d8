// Results never depend on earlier calls: interleaved calls on different
// inputs repeat their answers, and every call rewrites the process-wide
// configuration, whatever was left in it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "pipeline/do_sad.h"
#include "pipeline/sad_context.h"
#include "tests/cpp/voiced_signal.h"

namespace korvanel {
namespace {

// Uses EXPECT throughout, so a single failure lists each field that differs.
void expectShippedConfig(const SadConfig& c) {
  const SadConfig shipped;
  EXPECT_EQ(c.sampleRate, shipped.sampleRate);
  EXPECT_EQ(c.halfSize, shipped.halfSize);
  EXPECT_EQ(c.hop, shipped.hop);
  EXPECT_EQ(c.scoreThreshold, shipped.scoreThreshold);
  EXPECT_EQ(c.f0Min, shipped.f0Min);
  EXPECT_EQ(c.f0Max, shipped.f0Max);
  EXPECT_EQ(c.f0Step, shipped.f0Step);
  EXPECT_EQ(c.energyThreshold, shipped.energyThreshold);
}

// Values no call could work with: a call that read them instead of writing
// its own configuration first would throw or answer differently.
void scribbleOnConfig() {
  // An energy threshold of 1e300 lies above what a frame of 16-bit samples can reach, so a call
  // that kept it would find no speech.
  currentConfig = SadConfig{.sampleRate = 0,
                            .halfSize = 3,
                            .hop = -1,
                            .scoreThreshold = -1.0,
                            .f0Min = 0,
                            .f0Max = 1 << 30,
                            .f0Step = 0,
                            .energyThreshold = 1e300};
}

// The size check comes first because the loop indexes b by the length of a.
bool sameBits(const Float64Array& a, const Float64Array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

struct Inputs {
  std::vector<std::int16_t> speech = testing::syllableTrain(3);
  std::vector<std::int16_t> otherSpeech =
      testing::syllableTrain(2, {.f0Low = 200.0, .f0High = 260.0, .amplitude = 8000.0}, 9000, 40000);
  // 20000 samples exceed the 16000 that an analysis needs, so the answer for silence comes from
  // frames that were looked at.
  std::vector<std::int16_t> silence = std::vector<std::int16_t>(20000, 0);
};

// Each repeat follows a call on a different input: a2 comes after the other speech, b2 after
// silence and a3 after b2. State left by the previous call would show up as a changed answer.
TEST(RepeatedCallsTest, InterleavedCallsRepeatTheirAnswers) {
  const Inputs in;
  const Int32Array a1 = do_sad(in.speech, testing::sampleCount(in.speech));
  const Int32Array b1 = do_sad(in.otherSpeech, testing::sampleCount(in.otherSpeech));
  const Int32Array a2 = do_sad(in.speech, testing::sampleCount(in.speech));
  const Int32Array c1 = do_sad(in.silence, testing::sampleCount(in.silence));
  const Int32Array b2 = do_sad(in.otherSpeech, testing::sampleCount(in.otherSpeech));
  const Int32Array a3 = do_sad(in.speech, testing::sampleCount(in.speech));
  // A size of three rules out the lone 0 that stands for no speech, so the equalities below
  // compare real segments.
  ASSERT_EQ(a1.size(), 3u);
  ASSERT_EQ(b1.size(), 3u);
  EXPECT_NE(a1, b1);
  EXPECT_EQ(a2, a1);
  EXPECT_EQ(a3, a1);
  EXPECT_EQ(b2, b1);
  EXPECT_EQ(c1, Int32Array{0});
}

TEST(RepeatedCallsTest, EveryCallRewritesTheConfiguration) {
  const Inputs in;
  const std::int32_t limit = testing::sampleCount(in.speech);
  FrameTrace reference;
  // The reference must be taken before the configuration is first overwritten.
  const Int32Array expected = reduceSegments(runDetection(in.speech, limit, &reference));
  ASSERT_EQ(expected.size(), 3u);
  for (const DetectionPath path : {DetectionPath::Fast, DetectionPath::Plain}) {
    // Repeated for each path, since the run before has already restored the configuration.
    scribbleOnConfig();
    FrameTrace trace;
    EXPECT_EQ(reduceSegments(runDetection(in.speech, limit, &trace, path)), expected);
    expectShippedConfig(currentConfig);
    EXPECT_EQ(trace.starts, reference.starts);
    EXPECT_TRUE(sameBits(trace.energies, reference.energies));
    EXPECT_TRUE(sameBits(trace.scores, reference.scores));
    EXPECT_TRUE(sameBits(trace.f0s, reference.f0s));
  }
  // Also when the call analyses nothing or is refused.
  scribbleOnConfig();
  // One sample short of the 16000 minimum, so no frame is analysed, yet the configuration must
  // still be rewritten.
  EXPECT_EQ(do_sad(in.speech, 15999), Int32Array{0});
  expectShippedConfig(currentConfig);
  scribbleOnConfig();
  EXPECT_EQ(do_sad(in.speech, limit), expected);
  // The process-wide context pointer must be null again once a call has returned.
  EXPECT_EQ(currentContext, nullptr);
}

}  // namespace
}  // namespace korvanel
