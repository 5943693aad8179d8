// PitchAnalyzer: candidate grid, peak probe and harmonic scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pitch/pitch_analyzer.h"
#include "detection_compare.h"
#include "test_signals.h"

namespace korvanel {
namespace {

using testing::PrintTo;

constexpr std::int32_t kHalf = 1024;

std::vector<double> spectrumWithPeaks(const std::vector<std::int32_t>& bins, double level) {
  std::vector<double> s(kHalf, 0.0);
  for (std::int32_t b : bins) s[b] = level;
  return s;
}

TEST(PitchGrid, ShippedConfiguration) {
  const PitchAnalyzer pitch{SadConfig{}};
  EXPECT_EQ(pitch.fftSize, 2048);
  EXPECT_EQ(pitch.binWidth, 7.8125);
  EXPECT_EQ(pitch.candidateCount, 96);
  EXPECT_EQ(pitch.candidates[0], 9.6);
  EXPECT_EQ(pitch.candidates[95], 70.4);
  for (std::int32_t i = 1; i < 96; ++i) EXPECT_EQ(pitch.candidates[i], (75 + 5 * i) / 7.8125);
}

TEST(PitchGrid, RangeRemainderIsDropped) {
  SadConfig config;
  config.f0Max = 557;
  EXPECT_EQ(PitchAnalyzer{config}.candidateCount, 96);
}

// The probe's guard and its three windows. `s` is filled with a gentle
// slope so that no bin is a local maximum unless a case puts one there.
class PeakProbe : public ::testing::Test {
 protected:
  const PitchAnalyzer pitch{SadConfig{}};
  std::vector<double> s = std::vector<double>(kHalf, 0.0);
  PeakLevels levels{9.0, 9.0, 9.0};

  void slope() {
    for (std::int32_t j = 0; j < kHalf; ++j) s[j] = 0.001 * j;
  }
  double probe(std::int32_t k) { return pitch.probePeak(s, k, levels); }
};

TEST_F(PeakProbe, GuardLeavesLevelsZeroOutsideFiveToEighteen) {
  slope();
  for (std::int32_t k : {4, 1019}) {
    levels = {9.0, 9.0, 9.0};
    EXPECT_EQ(probe(k), k);
    EXPECT_EQ(levels.left, 0.0);
    EXPECT_EQ(levels.centre, 0.0);
    EXPECT_EQ(levels.right, 0.0);
  }
  for (std::int32_t k : {5, 1018}) {
    EXPECT_EQ(probe(k), k);
    EXPECT_NE(levels.centre, 0.0) << k;  // evaluated: the mean of a slope
  }
}

TEST_F(PeakProbe, BinOneIsComparedWithTheNormInElementZero) {
  s[1] = 0.5;
  s[0] = 0.4;
  EXPECT_EQ(probe(5), 5);
  EXPECT_EQ(levels.left, 0.5);  // bin 1 beats the norm: a peak of the left window
  s[0] = 0.5;
  probe(5);
  EXPECT_EQ(levels.left, 0.5 / 3.0);  // a tie with element 0 is no peak
}

TEST_F(PeakProbe, WindowsWithoutPeakReportTheirMean) {
  slope();
  const std::int32_t k = 100;
  EXPECT_EQ(probe(k), k);
  EXPECT_EQ(levels.left, (s[96] + s[97] + s[98]) / 3.0);
  EXPECT_EQ(levels.centre, (s[99] + s[100] + s[101]) / 3.0);
  EXPECT_EQ(levels.right, (s[102] + s[103] + s[104]) / 3.0);
  for (std::int32_t j = 95; j <= 105; ++j) s[j] = 0.25;  // plateau
  EXPECT_EQ(probe(k), k);
  EXPECT_EQ(levels.centre, 0.25);
}

struct TieCase {
  const char* name;
  double below, at, above;  // s[k-1], s[k], s[k+1]
  std::int32_t offset;      // expected result - k
  double centre;
};

class PeakProbeTies : public PeakProbe, public ::testing::WithParamInterface<TieCase> {};

TEST_P(PeakProbeTies, CentreWindowPicksItsHighestPeakLowerOnTie) {
  const TieCase& c = GetParam();
  const std::int32_t k = 200;
  s[k - 1] = c.below;
  s[k] = c.at;
  s[k + 1] = c.above;
  EXPECT_EQ(probe(k), k + c.offset);
  EXPECT_EQ(levels.centre, c.centre);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeakProbeTies,
                         ::testing::Values(TieCase{"EqualTwinPeaks", 0.5, 0.1, 0.5, -1, 0.5},
                                           TieCase{"UpperTwinHigher", 0.5, 0.1, 0.6, +1, 0.6},
                                           TieCase{"LowerTwinHigher", 0.6, 0.1, 0.5, -1, 0.6},
                                           TieCase{"CentrePeak", 0.1, 0.7, 0.2, 0, 0.7},
                                           TieCase{"PlateauOfTwo", 0.0, 0.3, 0.3, 0, (0.0 + 0.3 + 0.3) / 3.0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PeakProbe, PeakAtKPlusTwoBelongsToTheRightWindow) {
  const std::int32_t k = 300;
  s[k + 2] = 0.8;
  EXPECT_EQ(probe(k), k);
  EXPECT_EQ(levels.right, 0.8);
  EXPECT_EQ(levels.centre, 0.0);
  EXPECT_EQ(levels.left, 0.0);
}

TEST_F(PeakProbe, NonPositiveMaximumIsNoPeak) {
  const std::int32_t k = 400;
  for (std::int32_t j = k - 5; j <= k + 5; ++j) s[j] = -1.0;
  s[k] = 0.0;
  EXPECT_EQ(probe(k), k);
  EXPECT_EQ(levels.centre, -2.0 / 3.0);
}

// The window rule as the probe states it, bin by bin in ascending order,
// against the probe: every pattern of five bins from a small set of levels
// (ties, zero, negative, infinite, NaN) around the centre window, the two
// other windows drawn from the same set.
struct LiteralWindow {
  double level = 0.0;
  std::int32_t peak = -1;  // bin of the peak, -1 without one
};

LiteralWindow literalWindow(const std::vector<double>& s, std::int32_t first) {
  double best = 0.0, sum = 0.0;
  std::int32_t peak = -1;
  for (std::int32_t j = first; j < first + 3; ++j) {
    if (s[j] > s[j - 1] && s[j] > s[j + 1] && s[j] > best) {
      best = s[j];
      peak = j;
    }
    sum = sum + s[j];
  }
  return {peak >= 0 ? best : sum / 3.0, peak};
}

TEST_F(PeakProbe, EveryPatternOfLevelsAsTheRuleVisitsThem) {
  const double values[] = {0.0, 0.25, 0.5, -0.5, -1.0, INFINITY, -INFINITY, NAN};
  constexpr std::int32_t kValues = 8;
  const std::int32_t k = 50;
  std::uint32_t draw = 12345;
  const auto next = [&draw] { return (draw = draw * 1103515245U + 12345U) >> 16; };
  for (std::int32_t pattern = 0; pattern < kValues * kValues * kValues * kValues * kValues; ++pattern) {
    for (std::int32_t j = k - 5; j <= k + 5; ++j) s[j] = values[next() % kValues];
    for (std::int32_t i = 0, rest = pattern; i < 5; ++i, rest /= kValues) s[k - 2 + i] = values[rest % kValues];
    const LiteralWindow left = literalWindow(s, k - 4), centre = literalWindow(s, k - 1), right = literalWindow(s, k + 2);
    const double result = probe(k);
    ASSERT_EQ(result, centre.peak >= 0 ? centre.peak : k) << "pattern " << pattern;
    ASSERT_EQ(testing::bitsOf(levels.centre), testing::bitsOf(centre.level)) << "pattern " << pattern;
    ASSERT_EQ(testing::bitsOf(levels.left), testing::bitsOf(left.level)) << "pattern " << pattern;
    ASSERT_EQ(testing::bitsOf(levels.right), testing::bitsOf(right.level)) << "pattern " << pattern;
  }
}

// The worked examples of harmonic scoring with the shipped configuration.
class HarmonicScoring : public ::testing::Test {
 protected:
  const PitchAnalyzer pitch{SadConfig{}};

  static void expectUnvoicedAndEmpty(const PitchEstimate& e) {
    EXPECT_EQ(e.voiced, 0);
    EXPECT_EQ(e.score, 0.0);
    EXPECT_EQ(e.f0, 0.0);
    EXPECT_EQ(e.harmonicCount, 0);
    EXPECT_TRUE(e.prominences.empty());
    EXPECT_TRUE(e.harmonicFreqs.empty());
  }
};

TEST_F(HarmonicScoring, EverySixteenthBinIs125Hz) {
  std::vector<std::int32_t> bins;
  for (std::int32_t b = 16; b < kHalf; b += 16) bins.push_back(b);
  const PitchEstimate e = pitch.scoreFrame(spectrumWithPeaks(bins, 0.125));
  EXPECT_EQ(e.voiced, 1);
  EXPECT_EQ(e.score, 3.75);
  EXPECT_EQ(e.f0, 125.0);
  EXPECT_EQ(e.harmonicCount, 31);
  ASSERT_EQ(e.prominences.size(), 31u);
  ASSERT_EQ(e.harmonicFreqs.size(), 31u);
  for (std::int32_t m = 1; m <= 31; ++m) {
    EXPECT_EQ(e.prominences[m - 1], 0.125);
    EXPECT_EQ(e.harmonicFreqs[m - 1], 125.0 * m);
  }
}

// Without its fundamental the 125 Hz candidate's first prominence is exactly
// 0.0: that is no early stop, and harmonics 2 to 30 still count.
TEST_F(HarmonicScoring, MissingFundamentalStillScores) {
  std::vector<std::int32_t> bins;
  for (std::int32_t b = 32; b < kHalf; b += 16) bins.push_back(b);
  const PitchEstimate e = pitch.scoreFrame(spectrumWithPeaks(bins, 0.125));
  EXPECT_EQ(e.voiced, 1);
  EXPECT_EQ(e.score, 29 * 0.125);
  EXPECT_EQ(e.f0, 125.0);
  EXPECT_EQ(e.harmonicCount, 31);
  ASSERT_EQ(e.prominences.size(), 31u);
  EXPECT_EQ(e.prominences[0], 0.0);
}

TEST_F(HarmonicScoring, ZeroAndFlatSpectraAreUnvoiced) {
  expectUnvoicedAndEmpty(pitch.scoreFrame(std::vector<double>(kHalf, 0.0)));
  std::vector<double> flat(kHalf, 1.0 / std::sqrt(1023.0));
  flat[0] = 1234.5;
  expectUnvoicedAndEmpty(pitch.scoreFrame(flat));
}

// The 75 Hz candidate scores highest, but its first peak (bin 9, 70.3125 Hz)
// fails the range test: the arrays come from it, the pitch from 150 Hz.
TEST_F(HarmonicScoring, ArraysAndPitchFromDifferentCandidates) {
  std::vector<std::int32_t> bins{9};
  for (std::int32_t m = 2; m <= 59; ++m) bins.push_back(static_cast<std::int32_t>(std::round(9.6 * m)));
  const PitchEstimate e = pitch.scoreFrame(spectrumWithPeaks(bins, 0.125));
  EXPECT_EQ(e.voiced, 1);
  EXPECT_EQ(e.score, 3.0);
  EXPECT_NEAR(e.f0, 150.0, 0.1);  // the peaks lie at rounded multiples of 9.6 bins
  EXPECT_EQ(e.harmonicCount, 25);
  ASSERT_EQ(e.prominences.size(), 52u);
  ASSERT_EQ(e.harmonicFreqs.size(), 52u);
  EXPECT_EQ(e.harmonicFreqs[0], 70.3125);
  EXPECT_EQ(e.prominences[0], 0.125);
}

// Peaks at bins 16 and 32 only: the candidates of 120, 125 and 130 Hz all
// find both and score p16 + p32, every other candidate less.
struct ThresholdCase {
  const char* name;
  double peak16;
  std::int32_t voiced;
};

class ScoreThreshold : public HarmonicScoring, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ScoreThreshold, MustBeExceededStrictly) {
  const ThresholdCase& c = GetParam();
  std::vector<double> s(kHalf, 0.0);
  s[16] = c.peak16;
  s[32] = 0.125;
  const PitchEstimate e = pitch.scoreFrame(s);
  EXPECT_EQ(e.voiced, c.voiced);
  // Arrays from the first of the tied candidates (120 Hz, 32 harmonics).
  ASSERT_EQ(e.prominences.size(), 32u);
  EXPECT_EQ(e.harmonicFreqs[0], 125.0);
  EXPECT_EQ(e.harmonicFreqs[1], 250.0);
  if (c.voiced) {
    // Accepted fields from the last of them (130 Hz, 29 harmonics).
    EXPECT_EQ(e.harmonicCount, 29);
    EXPECT_EQ(e.score, c.peak16 + 0.125);
    EXPECT_EQ(e.f0, 125.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScoreThreshold,
                         ::testing::Values(ThresholdCase{"EqualToThreshold", 0.27 - 0.125, 0},
                                           ThresholdCase{"OneUlpAbove", std::nextafter(0.27, 1.0) - 0.125, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvanel
