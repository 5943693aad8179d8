// Long and extreme inputs, and the position arithmetic near a limit of
// 2^31 - 1. Built into the sanitizer run as well, where UndefinedBehavior-
// Sanitizer turns any signed overflow in these paths into a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "pipeline/do_sad.h"
#include "segmentation/run_positions.h"
#include "spectral/frame_bounds.h"
#include "tests/cpp/voiced_signal.h"

namespace korvanel {
namespace {

constexpr std::int32_t kMaxLimit = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kHugeBuffer = std::size_t{1} << 40;

// The properties every result has: [0], or [start, end, level] with
// 0 <= start <= end <= limit.
void expectValidResult(const Int32Array& result, std::int32_t limit) {
  ASSERT_TRUE(result.size() == 1 || result.size() == 3) << "size " << result.size();
  if (result.size() == 1) {
    EXPECT_EQ(result[0], 0);
    return;
  }
  EXPECT_GE(result[0], 0);
  EXPECT_LE(result[0], result[1]);
  EXPECT_LE(result[1], limit);
  EXPECT_GE(result[2], 0);
}

// A syllable train of `minutes` minutes; every period is analysed in the same
// frame alignment, so the one merged segment ends exactly `periods - 2`
// periods later than that of a two-syllable train.
TEST(LongInputTest, ThirtyMinutesOfSpeechEndWhereThePeriodicTrainPredicts) {
  const testing::SyllableShape shape;
  ASSERT_EQ(shape.period() % 128, 0);
  const std::int32_t periods = 30 * 60 * 16000 / shape.period();
  const std::vector<std::int16_t> shortTrain = testing::syllableTrain(2, shape);
  const std::vector<std::int16_t> longTrain = testing::syllableTrain(periods, shape);
  ASSERT_GE(longTrain.size(), std::size_t{30 * 60 * 16000});

  const Int32Array shortResult = do_sad(shortTrain, testing::sampleCount(shortTrain));
  const Int32Array longResult = do_sad(longTrain, testing::sampleCount(longTrain));
  ASSERT_EQ(shortResult.size(), 3u);
  expectValidResult(longResult, testing::sampleCount(longTrain));
  ASSERT_EQ(longResult.size(), 3u);
  EXPECT_EQ(longResult[0], shortResult[0]);
  EXPECT_EQ(longResult[1], shortResult[1] + (periods - 2) * shape.period());
  // One merged segment: its level is a running average of the same runs.
  EXPECT_NEAR(longResult[2], shortResult[2], 0.5 * shortResult[2]);
}

std::vector<std::int16_t> fullScaleSquare(double hz, std::int32_t length) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(length));
  for (std::int32_t t = 0; t < length; ++t) {
    const double phase = std::fmod(hz * static_cast<double>(t) / 16000.0, 1.0);
    out[t] = phase < 0.5 ? std::int16_t{32767} : std::int16_t{-32768};
  }
  return out;
}

// Gaussian-like noise (sum of uniforms from a fixed LCG) scaled far past the
// 16-bit range and clipped.
std::vector<std::int16_t> clippedNoise(double scale, std::int32_t length) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(length));
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (std::int32_t t = 0; t < length; ++t) {
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      sum += static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    }
    out[t] = static_cast<std::int16_t>(std::clamp(sum * scale, -32768.0, 32767.0));
  }
  return out;
}

struct ExtremeSignal {
  std::string name;
  std::vector<std::int16_t> samples;
};

void PrintTo(const ExtremeSignal& signal, std::ostream* os) { *os << signal.name; }

class ExtremeSignalTest : public ::testing::TestWithParam<ExtremeSignal> {};

// Full-scale and clipped input gives a valid answer, the same on both paths
// and on a repeated call.
TEST_P(ExtremeSignalTest, GivesAValidStableAnswer) {
  const std::vector<std::int16_t>& samples = GetParam().samples;
  const std::int32_t limit = testing::sampleCount(samples);
  const Int32Array first = do_sad(samples, limit);
  expectValidResult(first, limit);
  EXPECT_EQ(do_sad(samples, limit), first);
  EXPECT_EQ(reduceSegments(runDetection(samples, limit, nullptr, DetectionPath::Plain)), first);
}

INSTANTIATE_TEST_SUITE_P(
    FullScale, ExtremeSignalTest,
    ::testing::Values(ExtremeSignal{"square_100Hz", fullScaleSquare(100.0, 48000)},
                      ExtremeSignal{"square_200Hz", fullScaleSquare(200.0, 48000)},
                      ExtremeSignal{"square_1000Hz", fullScaleSquare(1000.0, 48000)},
                      ExtremeSignal{"square_7999Hz", fullScaleSquare(7999.0, 48000)},
                      ExtremeSignal{"clipped_noise_x10", clippedNoise(10.0 * 32768.0, 48000)},
                      ExtremeSignal{"clipped_noise_x1000", clippedNoise(1000.0 * 32768.0, 48000)},
                      ExtremeSignal{"constant_min", std::vector<std::int16_t>(48000, -32768)},
                      ExtremeSignal{"alternating_extremes", [] {
                                      std::vector<std::int16_t> v(48000);
                                      for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? 32767 : -32768;
                                      return v;
                                    }()}),
    [](const ::testing::TestParamInfo<ExtremeSignal>& info) { return info.param.name; });

struct FrameFitsCase {
  std::int32_t start;
  std::int32_t length;
  std::int32_t limit;
  std::size_t available;
  bool fits;
};

TEST(LimitArithmeticTest, FrameFitsNearTheTopOfTheRange) {
  const FrameFitsCase cases[] = {
      {kMaxLimit - 2049, 2048, kMaxLimit, kHugeBuffer, true},   // ends at limit - 2
      {kMaxLimit - 2048, 2048, kMaxLimit, kHugeBuffer, false},  // would end at limit - 1
      {kMaxLimit - 1, 2048, kMaxLimit, kHugeBuffer, false},     // end passes 2^31 - 1
      {kMaxLimit, 2048, kMaxLimit, kHugeBuffer, false},
      {kMaxLimit, kMaxLimit, kMaxLimit, kHugeBuffer, false},
      {kMaxLimit - 2049, 2048, kMaxLimit, std::size_t{kMaxLimit} - 2, false},  // past the buffer
      {0, 2048, 2049, 2048, true},
      {0, 2048, 2049, 2047, false},
      {0, 2048, 2048, 2048, false},
      {-1, 2048, 4000, 4000, false},
      {std::numeric_limits<std::int32_t>::min(), 2048, kMaxLimit, kHugeBuffer, false},
  };
  for (const FrameFitsCase& c : cases) {
    EXPECT_EQ(frameFits(c.start, c.length, c.limit, c.available), c.fits)
        << "start " << c.start << " length " << c.length << " limit " << c.limit << " available " << c.available;
  }
}

TEST(LimitArithmeticTest, FrameStartCountCoversEveryStartBelowTheLimit) {
  struct Case {
    std::int32_t limit;
    std::int32_t hop;
    std::int32_t count;
  };
  const Case cases[] = {
      {kMaxLimit, 128, 16777216},      {kMaxLimit - 127, 128, 16777215}, {kMaxLimit - 126, 128, 16777216},
      {kMaxLimit, 1, kMaxLimit},       {kMaxLimit, kMaxLimit, 1},         {16000, 128, 125},
      {16001, 128, 126},               {1, 128, 1},                       {0, 128, 0},
      {-1, 128, 0},                    {std::numeric_limits<std::int32_t>::min(), 128, 0},
  };
  for (const Case& c : cases) {
    const std::int32_t count = frameStartCount(c.limit, c.hop);
    EXPECT_EQ(count, c.count) << "limit " << c.limit << " hop " << c.hop;
    if (count > 0) {
      // The last start is below the limit and the next one would not be.
      EXPECT_LT(std::int64_t{count - 1} * c.hop, c.limit);
      EXPECT_GE(std::int64_t{count} * c.hop, c.limit);
    }
  }
}

TEST(LimitArithmeticTest, GapCloseEndStopsAtTheLimit) {
  struct Case {
    std::int32_t lastVoiced;
    std::int32_t limit;
    std::int32_t end;
  };
  const Case cases[] = {
      {kMaxLimit - 701, kMaxLimit, kMaxLimit - 1}, {kMaxLimit - 700, kMaxLimit, kMaxLimit},
      {kMaxLimit - 699, kMaxLimit, kMaxLimit},     {kMaxLimit - 1, kMaxLimit, kMaxLimit},
      {kMaxLimit, kMaxLimit, kMaxLimit},           {1000, 20000, 1700},
      {19500, 20000, 20000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gapCloseEnd(c.lastVoiced, 700, c.limit), c.end) << "lastVoiced " << c.lastVoiced;
  }
}

}  // namespace
}  // namespace korvanel
