// do_sad: the reduction of the segment list, the limit rules, the per-call
// configuration, and the constructors' refusal of configurations outside
// their data model.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/do_sad.h"
#include "pipeline/sad_context.h"
#include "test_signals.h"

namespace korvanel {
namespace {

using testing::PrintTo;

using testing::Pcm;

// One table row: equally long segment arrays and the array the reduction must return, which is {0}
// alone for no segments and {first start, last end, mean level} otherwise.
struct ReduceCase {
  const char* name;
  Int32Array starts, ends;
  Float64Array levels;
  Int32Array expected;
};

class ReduceSegments : public ::testing::TestWithParam<ReduceCase> {};

// The tracks are sized but left at their defaults, since the expected arrays depend on starts,
// ends and levels only.
TEST_P(ReduceSegments, FirstStartLastEndTruncatedMean) {
  const ReduceCase& c = GetParam();
  SegmentList list;
  list.count = static_cast<std::int32_t>(c.levels.size());
  list.starts = c.starts;
  list.ends = c.ends;
  list.levels = c.levels;
  list.tracks.resize(c.levels.size());
  EXPECT_EQ(reduceSegments(list), c.expected);
}

// HalfLevels fixes where truncation happens: summing first would give 2.0 / 2 = 1 instead of 0.
// ThreeSegments drops the fraction of 61 / 3. SumBeyond32Bits reaches 6000000000 before the
// division by 3, so the running sum needs more than 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReduceSegments,
    ::testing::Values(ReduceCase{"Empty", {}, {}, {}, {0}},
                      ReduceCase{"OneSegment", {3300}, {20500}, {123456.9}, {3300, 20500, 123456}},
                      // Truncated after every addition: 0, then 1; 1 / 2 is 0.
                      ReduceCase{"HalfLevels", {0, 9000}, {4000, 12000}, {0.5, 1.5}, {0, 12000, 0}},
                      ReduceCase{"ThreeSegments",
                                 {1000, 30000, 90000},
                                 {25000, 60000, 120000},
                                 {10.0, 20.0, 31.0},
                                 {1000, 120000, 20}},
                      // The sum passes 2^31 but the mean fits.
                      ReduceCase{"SumBeyond32Bits",
                                 {0, 10000, 20000},
                                 {5000, 15000, 25000},
                                 {2.0e9 + 0.7, 2.0e9, 2.0e9 + 0.9},
                                 {0, 25000, 2000000000}}),
    [](const auto& info) { return info.param.name; });

// Must yield at least 16000 samples, because the limit test passes 16000 and a limit above the
// sample count throws.
Pcm speechLike() {
  Pcm pcm;
  testing::appendHarmonic(pcm, 1.2, 120.0, 200.0, 8000.0);
  testing::appendSilence(pcm, 0.5);
  return pcm;
}

TEST(DoSad, LimitBelowOneSecondGivesNoSpeech) {
  const Pcm pcm = speechLike();
  EXPECT_EQ(do_sad(pcm, 15999), Int32Array{0});
  EXPECT_EQ(do_sad(pcm, 0), Int32Array{0});
  EXPECT_EQ(do_sad(pcm, -1), Int32Array{0});
  // A limit of 0 equals the size of the empty input, so it is not refused as too large and ends in
  // the no-speech answer.
  EXPECT_EQ(do_sad(Pcm{}, 0), Int32Array{0});
  const Int32Array at = do_sad(pcm, 16000);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[0], 0);
  EXPECT_LE(at[1], 16000);
}

// 40000 samples are well past the one-second minimum, so {0} here comes from finding no segment
// and not from the limit rule.
TEST(DoSad, SilenceGivesNoSpeech) {
  const Pcm silence(40000, 0);
  EXPECT_EQ(do_sad(silence, 40000), Int32Array{0});
}

TEST(DoSad, LimitBeyondSamplesIsRefusedWithBothNumbers) {
  const Pcm pcm(40000, 0);
  try {
    do_sad(pcm, 50000);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "limit 50000 exceeds the number of samples 40000");
  }
  // The bound is inclusive: 40001 is one too many, while 40000, the whole recording, passes.
  EXPECT_THROW(runDetection(pcm, 40001), std::invalid_argument);
  EXPECT_NO_THROW(runDetection(pcm, 40000));
}

TEST(DoSad, EveryCallRewritesConfigurationAndStandsAlone) {
  const Pcm speech = speechLike();
  const Int32Array first = do_sad(speech, static_cast<std::int32_t>(speech.size()));
  ASSERT_EQ(first.size(), 3u);

  // Plants junk in the shared global, so the checks below hold only if do_sad writes the fields
  // itself.
  currentConfig = SadConfig{1, 2, 3, 4.0, 5, 6, 7, 8.0};
  Pcm noise;
  testing::appendNoise(noise, 1.5, 8000.0, 3);
  // The result is ignored; the call is there to rewrite the configuration and to put different
  // audio between the two speech runs, whose answers must be equal.
  do_sad(noise, static_cast<std::int32_t>(noise.size()));
  const SadConfig& c = currentConfig;
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.halfSize, 1024);
  EXPECT_EQ(c.hop, 128);
  EXPECT_EQ(c.scoreThreshold, 0.27);
  EXPECT_EQ(c.f0Min, 75);
  EXPECT_EQ(c.f0Max, 555);
  EXPECT_EQ(c.f0Step, 5);
  EXPECT_EQ(c.energyThreshold, 5500.0);
  EXPECT_EQ(do_sad(speech, static_cast<std::int32_t>(speech.size())), first);
}

// 1000 is even yet no power of two, and 1023 is one short of 1024. The smallest accepted size is
// 1, which is 2 to the power 0.
TEST(Constructors, FftEngineNeedsPowerOfTwoHalfSize) {
  for (std::int32_t half : {0, -4, 3, 1000, 1023}) {
    EXPECT_THROW(FftEngine{half}, std::invalid_argument) << half;
  }
  for (std::int32_t half : {1, 2, 1024}) EXPECT_NO_THROW(FftEngine{half}) << half;
}

struct BadPitchConfig {
  const char* name;
  std::int32_t f0Min, f0Max, f0Step;
};

class PitchAnalyzerRefuses : public ::testing::TestWithParam<BadPitchConfig> {};

// Only the three grid fields leave their defaults, and the defaults are accepted by the last test,
// so the throw is due to the row's values.
TEST_P(PitchAnalyzerRefuses, ConfigurationOutsideTheGrid) {
  const BadPitchConfig& c = GetParam();
  SadConfig config;
  config.f0Min = c.f0Min;
  config.f0Max = c.f0Max;
  config.f0Step = c.f0Step;
  EXPECT_THROW(PitchAnalyzer{config}, std::invalid_argument);
}

// The candidate count is (f0Max - f0Min) / f0Step and may not exceed 96: (560 - 75) / 5 = 97 is
// refused. Both Lowest rows span 480 / 5 = 96, which fits, so their f0Min alone causes the
// refusal.
INSTANTIATE_TEST_SUITE_P(Cases, PitchAnalyzerRefuses,
                         ::testing::Values(BadPitchConfig{"NinetySevenCandidates", 75, 560, 5},
                                           BadPitchConfig{"StepZero", 75, 555, 0},
                                           BadPitchConfig{"StepNegative", 75, 555, -5},
                                           BadPitchConfig{"LowestZero", 0, 480, 5},
                                           BadPitchConfig{"LowestNegative", -10, 470, 5}),
                         [](const auto& info) { return info.param.name; });

TEST(Constructors, ShippedConfigurationIsAccepted) {
  EXPECT_NO_THROW(SadContext{SadConfig{}});
  SadConfig justFits;
  // The largest f0Max that fits with the default minimum 75 and step 5, since 560 already gives
  // 97.
  justFits.f0Max = 559;  // 484 / 5 truncates to 96
  EXPECT_EQ(PitchAnalyzer{justFits}.candidateCount, 96);
}

}  // namespace
}  // namespace korvanel
