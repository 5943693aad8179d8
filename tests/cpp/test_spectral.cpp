// FftEngine (window, transform, normalised spectrum) and the per-frame
// energy measurement of SadContext.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/sad_context.h"
#include "spectral/batch_spectra.h"
#include "spectral/fft_engine.h"
#include "test_signals.h"

namespace korvanel {
namespace {

using testing::PrintTo;

using testing::Pcm;
using testing::Xorshift;

// FftEngine is constructed from the half size, while its window and the transform's arrays have
// twice that length, so kN must stay 2 * kHalf.
constexpr std::int32_t kHalf = 1024;
constexpr std::int32_t kN = 2048;

TEST(FftWindow, EndsCentreAndSymmetry) {
  const FftEngine fft(kHalf);
  ASSERT_EQ(fft.window.size(), static_cast<std::size_t>(kN));
  // At index 0 the three cosines are 1, giving 0.35875 - 0.48829 + 0.14128 - 0.01168 = 0.00006. At
  // N/2 the odd cosines are -1, so all four coefficients add up to 1.
  EXPECT_NEAR(fft.window[0], 0.00006, 1e-15);
  EXPECT_NEAR(fft.window[kN / 2], 1.0, 1e-15);
  // The outermost pair must agree to the last bit; the loop below allows for rounding in the
  // cosines.
  EXPECT_EQ(fft.window[1], fft.window[kN - 1]);
  // Periodic window: symmetric about N/2, not about (N-1)/2.
  for (std::int32_t i = 1; i < kN / 2; ++i) EXPECT_NEAR(fft.window[i], fft.window[kN - i], 1e-15) << i;
}

TEST(FftWindow, SumIsFirstCoefficientTimesLength) {
  // Over a whole period the three cosine terms cancel.
  const FftEngine fft(kHalf);
  double sum = 0.0;
  for (double w : fft.window) sum += w;
  // Only the constant term survives the sum: 2048 * 0.35875 = 734.72.
  EXPECT_NEAR(sum, kN * 0.35875, 1e-10);
}

// The tables' values as written out for the engine, computed here on every
// call: what an engine's tables must hold, whether they were computed for
// it or copied from the ones shared by every engine of the shipped size.
struct ReferenceTables {
  std::vector<double> cosTable, sinTable, window, twiddleRe, twiddleIm;
};

ReferenceTables referenceTables(std::int32_t half) {
  const std::int32_t n = 2 * half;
  ReferenceTables t{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
                    std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  // Entry 0 would divide by zero, so it keeps its initial 0.0, and the comparison expects the same
  // of the engine.
  for (std::int32_t c = 1; c < n; ++c) {
    t.sinTable[c] = std::sin(3.141592653589793 / c);
    t.cosTable[c] = std::cos(3.141592653589793 / c);
  }
  const double size = n;
  for (std::int32_t i = 0; i < n; ++i) {
    const double x = i;
    // The comparison is bit for bit, so the order of the operations counts: multiplying before
    // dividing by size, or adding the terms in another order, could round differently.
    t.window[i] = 0.35875 - std::cos((x * 6.283185307179586) / size) * 0.48829 +
                  std::cos((x * 12.566370614359172) / size) * 0.14128 -
                  std::cos((x * 18.84955592153876) / size) * 0.01168;
  }
  // Each stage c fills entries c to 2c - 1. For a half size of 8 the stages 8, 4, 2 and 1 fill
  // 8..15, 4..7, 2..3 and 1, leaving only entry 0 at 0.0. This takes a power of two: halving any
  // other size would leave gaps.
  for (std::int32_t c = half; c >= 1; c /= 2) {
    const double sc = t.cosTable[c], ss = t.sinTable[c] * -1.0;
    double wr = 1.0, wi = 0.0;
    for (std::int32_t k = 0; k < c; ++k) {
      t.twiddleRe[c + k] = wr;
      t.twiddleIm[c + k] = wi;
      // Each factor is the previous one rotated by -pi / c, so rounding errors accumulate along k.
      // Calling sin and cos for each k would be closer to the true values but give other bits.
      // nextWr holds the new real part back because the line for wi still needs the old wr.
      const double nextWr = sc * wr - ss * wi;
      wi = wi * sc + ss * wr;
      wr = nextWr;
    }
  }
  return t;
}

// Bit for bit, -0.0 apart from 0.0.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  // The sizes are compared first so that memcmp never reads past the end of the shorter vector.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Whether an engine and a batched front end of this half size hold the
// reference tables.
::testing::AssertionResult holdReferenceTables(std::int32_t half) {
  const ReferenceTables expected = referenceTables(half);
  const FftEngine engine(half);
  const BatchSpectra batch(engine, 128);
  const std::pair<const char*, bool> checks[] = {
      {"cosTable", sameBits(engine.cosTable, expected.cosTable)},
      {"sinTable", sameBits(engine.sinTable, expected.sinTable)},
      {"window", sameBits(engine.window, expected.window)},
      {"batch window", sameBits(batch.window, expected.window)},
      {"twiddleRe", sameBits(batch.twiddleRe, expected.twiddleRe)},
      {"twiddleIm", sameBits(batch.twiddleIm, expected.twiddleIm)},
  };
  // The first table that differs ends the check, so a failure names one table even if later ones
  // differ too.
  for (const auto& [what, same] : checks) {
    if (!same) return ::testing::AssertionFailure() << what << " of half size " << half;
  }
  return ::testing::AssertionSuccess();
}

// 1024 is the shipped size, whose tables every engine copies from one shared
// set; the others are computed for each engine. Each engine in its own
// construction, twice, so that the second copies a set the first has used.
class TablesOfHalfSize : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(TablesOfHalfSize, EqualFreshlyComputedOnes) {
  EXPECT_TRUE(holdReferenceTables(GetParam()));
  EXPECT_TRUE(holdReferenceTables(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(HalfSizes, TablesOfHalfSize, ::testing::Values(8, 512, kHalf, 2 * kHalf));

// Engines built in several threads at once, the first use of the shared set
// in this process among them: every one holds the reference tables.
TEST(SharedTables, ThreadsBuildingEnginesAtOnceAllHoldTheReference) {
  constexpr int kThreads = 8;
  // One char per thread, not vector<bool>, whose packed bits would make neighbouring threads write
  // to the same byte.
  std::vector<char> held(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while threads run. held is captured by
    // reference, so it must keep its size and outlive the threads.
    threads.emplace_back([&held, i] { held[i] = holdReferenceTables(kHalf) ? 1 : 0; });
  }
  // The results may be read only after every join, which also makes the threads' writes visible
  // here.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(held[i]) << "thread " << i;
}

TEST(FftTransform, ZerosStayZero) {
  const FftEngine fft(kHalf);
  std::vector<double> re(kN, 0.0), im(kN, 0.0);
  fft.transform(re, im);
  for (std::int32_t k = 0; k < kN; ++k) {
    EXPECT_EQ(re[k], 0.0);
    EXPECT_EQ(im[k], 0.0);
  }
}

TEST(FftTransform, ConstantGoesToBinZero) {
  const FftEngine fft(kHalf);
  const double a = -3.25;
  std::vector<double> re(kN, a), im(kN, 0.0);
  fft.transform(re, im);
  // The transform does not divide by the length: bin 0 is the plain sum, 2048 * -3.25 = -6656.
  EXPECT_NEAR(re[0], kN * a, 1e-9);
  EXPECT_NEAR(im[0], 0.0, 1e-9);
  for (std::int32_t k = 1; k < kN; ++k) EXPECT_NEAR(std::hypot(re[k], im[k]), 0.0, 1e-9) << k;
}

// A windowed cosine at bin b shows the window's four coefficients around b.
class FftWindowedCosine : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(FftWindowedCosine, MagnitudesFollowWindowCoefficients) {
  const std::int32_t bin = GetParam();
  const double amplitude = 1000.0;
  const FftEngine fft(kHalf);
  std::vector<double> re(kN), im(kN, 0.0);
  for (std::int32_t t = 0; t < kN; ++t) {
    re[t] = amplitude * std::cos(2.0 * std::numbers::pi * bin * t / kN) * fft.window[t];
  }
  fft.transform(re, im);
  // A real cosine splits evenly between its bin and the mirrored bin kN - bin, hence half the
  // length: 1000 * 1024 = 1024000.
  const double scale = amplitude * (kN / 2);
  // Indexed by distance from the bin. The constant term stays in place, while each cosine term
  // splits between both sides, hence the halves. The peak is 1024000 * 0.35875 = 367360 and each
  // direct neighbour 250004.48. The window's alternating signs vanish in the magnitude.
  const double expected[] = {0.35875, 0.48829 / 2, 0.14128 / 2, 0.01168 / 2};
  for (std::int32_t k = 0; k < kHalf; ++k) {
    const std::int32_t distance = std::abs(k - bin);
    const double want = distance <= 3 ? scale * expected[distance] : 0.0;
    EXPECT_NEAR(std::hypot(re[k], im[k]), want, scale * 1e-12) << "bin " << k;
  }
}

// The outer bins leave room for three neighbours on each side: 4 reaches 1..7 and 1020 reaches
// 1017..1023, so neither overlaps its mirror image, where the two would add up.
INSTANTIATE_TEST_SUITE_P(Bins, FftWindowedCosine, ::testing::Values(4, 100, 517, kHalf - 4));

TEST(FftTransform, HalfSizeOneIsSingleButterfly) {
  FftEngine fft(1);
  std::vector<double> re{3.5, -1.25}, im{2.0, 0.5};
  fft.transform(re, im);
  // Sum and difference of the two inputs: 3.5 - 1.25 = 2.25 and 3.5 + 1.25 = 4.75. These values
  // are exact in binary, so equality can be required.
  EXPECT_EQ(re, (std::vector<double>{2.25, 4.75}));
  EXPECT_EQ(im, (std::vector<double>{2.5, 1.5}));
  // The only magnitude is bin 0, which the norm leaves out, so the result is 0 despite the 7.0.
  EXPECT_EQ(fft.spectrumNorm(std::vector<double>{7.0}), 0.0);
  EXPECT_EQ(fft.normSpectrum, std::vector<double>{0.0});
}

TEST(SpectrumNorm, SingleBinGivesItsValueAndUnitEntry) {
  FftEngine fft(8);
  const std::vector<double> mags{9.0, 0.0, 0.0, 0.3, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(fft.spectrumNorm(mags), 0.3);
  // Entry 0 of normSpectrum carries the norm itself, not a normalised bin 0; the 9.0 appears
  // nowhere.
  EXPECT_EQ(fft.normSpectrum, (std::vector<double>{0.3, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0}));
}

TEST(SpectrumNorm, ZeroBinsKeepPreviousEntriesAndIgnoreBinZero) {
  FftEngine fft(4);
  const std::vector<double> zeros{5.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(fft.spectrumNorm(zeros), 0.0);
  EXPECT_EQ(fft.normSpectrum, (std::vector<double>{0.0, 0.0, 0.0, 0.0}));

  // sqrt(3^2 + 4^2) = 5, then 3 / 5 = 0.6 and 4 / 5 = 0.8.
  EXPECT_EQ(fft.spectrumNorm(std::vector<double>{1.0, 3.0, 0.0, 4.0}), 5.0);
  EXPECT_EQ(fft.normSpectrum, (std::vector<double>{5.0, 0.6, 0.0, 0.8}));
  EXPECT_EQ(fft.spectrumNorm(zeros), 0.0);
  // After a zero norm only entry 0 is new; the others still describe the earlier spectrum. Code
  // reading normSpectrum must therefore look at the norm first.
  EXPECT_EQ(fft.normSpectrum, (std::vector<double>{0.0, 0.6, 0.0, 0.8}));
}

TEST(SpectrumNorm, NormalisedSpectrumHasUnitEnergy) {
  FftEngine fft(kHalf);
  Xorshift rng(7);
  std::vector<double> mags(kHalf);
  for (double& m : mags) m = 100.0 * (rng.uniform() + 1.0);
  const double norm = fft.spectrumNorm(mags);
  double squares = 0.0;
  // The sum starts at 1 because entry 0 holds the norm, which would swamp the unit total.
  for (std::int32_t k = 1; k < kHalf; ++k) squares += fft.normSpectrum[k] * fft.normSpectrum[k];
  EXPECT_NEAR(squares, 1.0, 1e-13);
  EXPECT_EQ(fft.normSpectrum[0], norm);
}

// frameEnergy works through a context built from the shipped configuration.
class FrameEnergy : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no spectrum is carried over from another
  // test. Within one test, successive frameEnergy calls share this context's engine.
  SadContext ctx{SadConfig{}};

  static Pcm randomFrame(std::size_t length, std::uint64_t seed) {
    Xorshift rng(seed);
    Pcm pcm(length);
    // The values stay within -20000..20000, so the cast needs no clamping.
    for (auto& s : pcm) s = static_cast<std::int16_t>(std::lround(20000.0 * rng.uniform()));
    return pcm;
  }
};

// The frame length L is 2048 and the rule is start + L < limit, strictly. With limit 2048 the
// frame at 0 has all its samples, 0..2047, and still yields 0.0; one more sample in the limit
// makes it count.
TEST_F(FrameEnergy, MeasuredOnlyWhenFrameEndsBeforeLimitMinusOne) {
  const Pcm pcm = randomFrame(4096, 1);
  EXPECT_EQ(ctx.frameEnergy(pcm, 0, 2048), 0.0);
  EXPECT_GT(ctx.frameEnergy(pcm, 0, 2049), 0.0);
  EXPECT_EQ(ctx.frameEnergy(pcm, 1000, 3048), 0.0);  // start + L == limit
  EXPECT_GT(ctx.frameEnergy(pcm, 1000, 3049), 0.0);  // start + L == limit - 1
}

TEST_F(FrameEnergy, SamplesFromLimitMinusOneOnAreNeverRead) {
  Pcm pcm = randomFrame(3000, 2);
  const double energy = ctx.frameEnergy(pcm, 0, 2049);
  // A copy, since the next frameEnergy call writes to the engine's own vector.
  const std::vector<double> spectrum = ctx.fft->normSpectrum;
  for (std::size_t i = 2048; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(-pcm[i] / 2 + 17);
  EXPECT_EQ(ctx.frameEnergy(pcm, 0, 2049), energy);
  EXPECT_EQ(ctx.fft->normSpectrum, spectrum);
}

TEST_F(FrameEnergy, ZeroFrameMeasuresZero) {
  const Pcm pcm(4096, 0);
  EXPECT_EQ(ctx.frameEnergy(pcm, 0, 4096), 0.0);
}

// A constant frame leaks into bins 1..3 only:
// |a| * 1024 * sqrt(0.48829^2 + 0.14128^2 + 0.01168^2), about 520.655 |a|.
struct ConstantCase {
  std::int16_t value;
  bool loud;  // reaches the energy threshold 5500
};

class ConstantFrameEnergy : public FrameEnergy, public ::testing::WithParamInterface<ConstantCase> {};

TEST_P(ConstantFrameEnergy, MatchesWindowLeakage) {
  const auto [value, loud] = GetParam();
  const Pcm pcm(4096, value);
  const double energy = ctx.frameEnergy(pcm, 0, 4096);
  // The window's constant term falls into bin 0, which the norm ignores. Each cosine term puts
  // half its coefficient times 2048 into its bin, hence the factor 1024.
  const double expected = std::abs(static_cast<double>(value)) * 1024.0 *
                          std::sqrt(0.48829 * 0.48829 + 0.14128 * 0.14128 + 0.01168 * 0.01168);
  EXPECT_NEAR(energy, expected, expected * 1e-12);
  EXPECT_EQ(energy >= ctx.energyThreshold, loud);
}

// 10 and 11 straddle the threshold: 10 * 520.655 is about 5207, below 5500, and 11 * 520.655 about
// 5727, above it. The last two are the extremes of a 16-bit sample.
INSTANTIATE_TEST_SUITE_P(Values, ConstantFrameEnergy,
                         ::testing::Values(ConstantCase{10, false}, ConstantCase{11, true}, ConstantCase{-11, true},
                                           ConstantCase{-32768, true}, ConstantCase{32767, true}));

TEST_F(FrameEnergy, NegatedFrameGivesIdenticalBits) {
  Pcm pcm = randomFrame(2100, 3);
  pcm[5] = 32767;
  const double energy = ctx.frameEnergy(pcm, 10, 2100);
  const std::vector<double> mags = ctx.fft->magnitudes;
  const std::vector<double> spectrum = ctx.fft->normSpectrum;
  // Negation flips the sign of every intermediate value without changing its rounding, and the
  // magnitudes drop the sign. No sample may be -32768 here, as its negation does not fit in 16
  // bits.
  for (auto& s : pcm) s = static_cast<std::int16_t>(-s);
  EXPECT_EQ(ctx.frameEnergy(pcm, 10, 2100), energy);
  EXPECT_EQ(ctx.fft->magnitudes, mags);
  EXPECT_EQ(ctx.fft->normSpectrum, spectrum);
}

TEST_F(FrameEnergy, UnmeasuredFrameLeavesEngineUnchanged) {
  const Pcm pcm = randomFrame(4096, 4);
  ASSERT_GT(ctx.frameEnergy(pcm, 100, 4096), 0.0);
  const std::vector<double> mags = ctx.fft->magnitudes;
  const std::vector<double> spectrum = ctx.fft->normSpectrum;
  // 2048 + 2048 equals the limit, so this frame is not measured. The engine still holds the frame
  // at 100, so after a 0.0 its vectors must not be taken for the current frame's.
  EXPECT_EQ(ctx.frameEnergy(pcm, 2048, 4096), 0.0);
  EXPECT_EQ(ctx.fft->magnitudes, mags);
  EXPECT_EQ(ctx.fft->normSpectrum, spectrum);
}

}  // namespace
}  // namespace korvanel
