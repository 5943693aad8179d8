// The cell decision's kernels (decision/): what each computes, checked
// against direct formulas on signals whose answers are known; the numpy
// forms they reproduce bit for bit are compared in
// tests/python/test_tools_frame_decision_kernels.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <string>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "decision/band_powers.h"
#include "decision/cell_network.h"
#include "decision/cell_windows.h"
#include "decision/seed_runs.h"
#include "decision/vibrato.h"
#include "every_kernel.h"

namespace korvanel::decision {
namespace {

// The suites whose kernels have a build for each instruction set: each of their tests runs under
// every build this processor can run.
class BandPowers : public EveryKernelTest {};
class CellNetwork : public EveryKernelTest {};
class Vibrato : public EveryKernelTest {};
class CellWindows : public EveryKernelTest {};
// Each suite needs its own instantiation: without one GoogleTest runs none of its TEST_P bodies
// and by default reports the suite as a failure. The line may stand before the tests, which are
// expanded when the run starts.
INSTANTIATE_TEST_SUITE_P(Kernels, BandPowers, kEveryKernel, kernelTestName);
INSTANTIATE_TEST_SUITE_P(Kernels, CellNetwork, kEveryKernel, kernelTestName);
INSTANTIATE_TEST_SUITE_P(Kernels, Vibrato, kEveryKernel, kernelTestName);
INSTANTIATE_TEST_SUITE_P(Kernels, CellWindows, kEveryKernel, kernelTestName);

// Owns the vectors that spans() points into, so a Tables object must outlive every call that is
// given its spans.
struct Tables {
  std::vector<double> window, cosines, sines;
  // Six edges make five half-open bands: bins 1-2, 3-7, 8-19, 20-39 and 40-64. Bin 0, the constant
  // part of a cell, belongs to no band.
  std::vector<std::int64_t> edges{1, 3, 8, 20, 40, 65};

  Tables() {
    for (std::size_t n = 0; n < kCellSamples; ++n) {
      // Symmetric Hann window: dividing by kCellSamples - 1 makes both the first and the last
      // weight zero.
      window.push_back(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / (kCellSamples - 1)));
    }
    // Half a turn of the transform's factors. The sine is stored negated, the sign of a forward
    // transform, as in the `im -=` of directBandPower.
    for (std::size_t t = 0; t < kCellSamples / 2; ++t) {
      cosines.push_back(std::cos(2.0 * std::numbers::pi * static_cast<double>(t) / kCellSamples));
      sines.push_back(-std::sin(2.0 * std::numbers::pi * static_cast<double>(t) / kCellSamples));
    }
  }
  SpectrumTables spans() const { return {window, cosines, sines, edges}; }
};

// The windowed cell's power in bins [low, high) by the direct DFT sum.
double directBandPower(const std::int16_t* cell, const std::vector<double>& window, std::size_t low,
                       std::size_t high) {
  double total = 0.0;
  for (std::size_t k = low; k < high; ++k) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t n = 0; n < kCellSamples; ++n) {
      // The phase is taken afresh from the integer product k * n, not by adding up steps, so
      // rounding errors do not build up along the cell.
      const double phase = 2.0 * std::numbers::pi * static_cast<double>(k * n) / kCellSamples;
      re += cell[n] * window[n] * std::cos(phase);
      im -= cell[n] * window[n] * std::sin(phase);
    }
    total += re * re + im * im;
  }
  return total;
}

TEST_P(BandPowers, AreTheDirectDftsPowersInEveryBandOfEveryCell) {
  // Tones, noise and full scale, across several blocks of cells, the last cell short.
  std::mt19937 random(7);
  std::vector<std::int16_t> samples(37 * kCellSamples + 51);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double tone = 20000.0 * std::sin(2.0 * std::numbers::pi * 1750.0 * static_cast<double>(i) / 16000.0);
    // The cast to a signed type comes before the subtraction; in the generator's unsigned type a
    // draw below 1000 would wrap instead of going negative. Tone and noise together stay within
    // 21000, so the sum fits 16 bits.
    const auto noise = static_cast<double>(static_cast<std::int32_t>(random() % 2001) - 1000);
    // Division and remainder bind first, so whole cells 3, 8, 13, ... 33 are held at -32768 and
    // the others carry the tone with noise.
    samples[i] = i / kCellSamples % 5 == 3 ? std::int16_t{-32768} : static_cast<std::int16_t>(tone + noise);
  }
  const Tables tables;
  const std::size_t cells = cellCount(samples.size());
  std::vector<double> out(cells * 5);
  bandPowers(samples, tables.spans(), out);
  // The direct sum reads whole cells, so its copy is filled up with zeros. The kernel got the 51
  // trailing samples unpadded and must give the same powers as if zeros followed them.
  std::vector<std::int16_t> padded(samples);
  padded.resize(cells * kCellSamples, 0);
  for (std::size_t c = 0; c < cells; ++c) {
    for (std::size_t b = 0; b < 5; ++b) {
      const double expected = directBandPower(padded.data() + c * kCellSamples, tables.window,
                                              static_cast<std::size_t>(tables.edges[b]),
                                              static_cast<std::size_t>(tables.edges[b + 1]));
      // Relative tolerance for powers above 1 and absolute below, since a constant cell leaves
      // almost nothing in the upper bands and a purely relative bound would then compare rounding
      // noise.
      EXPECT_NEAR(out[c * 5 + b], expected, 1e-9 * std::max(1.0, expected)) << "cell " << c << " band " << b;
    }
  }
}

TEST_P(BandPowers, RefuseTablesThatDoNotFit) {
  const Tables tables;
  std::vector<std::int16_t> samples(300);
  std::vector<double> out(cellCount(samples.size()) * 5);
  // Only the copied view is shortened; the vectors in `tables` stay whole, so the second check
  // below differs from a valid call in nothing but its output size.
  SpectrumTables shortWindow = tables.spans();
  shortWindow.window = shortWindow.window.first(100);
  EXPECT_THROW(bandPowers(samples, shortWindow, out), std::invalid_argument);
  std::vector<double> small(out.size() - 1);
  EXPECT_THROW(bandPowers(samples, tables.spans(), small), std::invalid_argument);
}

// Inputs of `count` cells drawn at random, as the network sees them.
struct Inputs {
  std::size_t count;
  // levels and flags hold six rows one after another, row r of cell i at r * count + i; the other
  // vectors hold one value per cell.
  std::vector<double> levels, since, until, reach, flags, margin, score;

  // The seed fixes every value within one build of the tests, but the standard leaves the
  // distribution's algorithm to the library. Tests therefore compare results with each other, not
  // with stored numbers.
  explicit Inputs(std::size_t cells, unsigned seed) : count(cells) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (std::size_t i = 0; i < 6 * cells; ++i) levels.push_back(-10.0 + 50.0 * uniform(random));
    for (std::size_t i = 0; i < 6 * cells; ++i) flags.push_back(uniform(random) < 0.5 ? 1.0 : 0.0);
    for (std::size_t i = 0; i < cells; ++i) {
      since.push_back(std::floor(100.0 * uniform(random)));
      until.push_back(std::floor(63.0 * uniform(random)));
      reach.push_back(uniform(random));
      margin.push_back(20.0 * uniform(random));
      score.push_back(uniform(random));
    }
  }
  // The view refers to this object's vectors. Take a new one after replacing a vector, as
  // kernelCases() does with levels and score.
  CellInputs view() const { return {count, 6, 6, levels, since, until, reach, flags, margin, score}; }
};

// Fixed weights without a generator. hidden is laid out by feature, then unit (k * units + u);
// scale starts at 1 and grows, so standardising never divides by zero; sines and cosines give
// weights of both signs.
NetworkWeights weightsFor(std::size_t features, std::size_t units) {
  NetworkWeights w;
  for (std::size_t k = 0; k < features; ++k) {
    w.mean.push_back(0.1 * static_cast<double>(k));
    w.scale.push_back(1.0 + 0.01 * static_cast<double>(k));
    for (std::size_t u = 0; u < units; ++u) w.hidden.push_back(std::sin(static_cast<double>(k * units + u)));
  }
  for (std::size_t u = 0; u < units; ++u) {
    w.hiddenBias.push_back(0.05 * static_cast<double>(u) - 0.5);
    w.output.push_back(std::cos(static_cast<double>(u)));
  }
  w.outputBias = -0.25;
  return w;
}

TEST_P(CellNetwork, ACellsLogitReadsNoCellBeyondItsContext) {
  const std::size_t count = 400;
  const std::size_t cell = 200;
  Inputs inputs(count, 3);
  const NetworkWeights weights = weightsFor(featureCount(6, 6), 24);
  const std::vector<std::uint8_t> wanted(count, 1);
  std::vector<double> before(count);
  cellLogits(inputs.view(), weights, wanted, before);
  // Every input further than the context from the cell changed, in every row.
  for (std::size_t i = 0; i < count; ++i) {
    // Written with additions because the indices are unsigned: cell - kModelContext style
    // differences on i would wrap near zero. Cells exactly kModelContext away still count as
    // context and stay unchanged.
    if (i + kModelContext >= cell && i <= cell + kModelContext) continue;
    for (std::size_t r = 0; r < 6; ++r) {
      inputs.levels[r * count + i] += 7.0;
      inputs.flags[r * count + i] = 1.0 - inputs.flags[r * count + i];
    }
    for (auto* row : {&inputs.since, &inputs.until, &inputs.reach, &inputs.margin, &inputs.score}) (*row)[i] += 1.0;
  }
  std::vector<double> after(count);
  cellLogits(inputs.view(), weights, wanted, after);
  EXPECT_EQ(before[cell], after[cell]);
  // Guards against a test that passes vacuously: this cell lies one step outside the context, its
  // own inputs were changed, and its logit must show it.
  EXPECT_NE(before[cell - kModelContext - 1], after[cell - kModelContext - 1]);
}

TEST_P(CellNetwork, FeaturesOfAStretchAreTheWholeSignals) {
  const Inputs inputs(300, 5);
  const std::size_t features = featureCount(6, 6);
  std::vector<double> whole(features * 300);
  featureRows(inputs.view(), 0, 300, whole);
  // Stretches of one cell at either end, one of two cells starting at 63, one starting at 64, and
  // a long one that runs to the last cell.
  for (const auto& [first, cells] : {std::pair<std::size_t, std::size_t>{0, 1}, {63, 2}, {64, 64}, {100, 200}, {299, 1}}) {
    std::vector<double> part(features * cells);
    featureRows(inputs.view(), first, cells, part);
    for (std::size_t k = 0; k < features; ++k) {
      for (std::size_t c = 0; c < cells; ++c) {
        // The two arrays have different row lengths. For the stretch {63, 2}, feature 5 of its
        // second cell is part[5 * 2 + 1] = part[11] and whole[5 * 300 + 64] = whole[1564].
        ASSERT_EQ(part[k * cells + c], whole[k * 300 + first + c]) << "feature " << k << " cell " << first + c;
      }
    }
  }
}

TEST_P(CellNetwork, LogitsAreTheUnitsSumsInOrderForAnyNumberOfUnits) {
  const std::size_t count = 150;
  const Inputs inputs(count, 9);
  const std::size_t features = featureCount(6, 6);
  std::vector<double> rows(features * count);
  // The features come from the kernel itself, so this test checks only the network's arithmetic on
  // top of them.
  featureRows(inputs.view(), 0, count, rows);
  // 26 is a multiple of neither 4 nor 8, so units are left over after full vectors of either
  // width; 1 is less than one such vector.
  for (const std::size_t units : {1, 4, 24, 26}) {
    const NetworkWeights w = weightsFor(features, units);
    std::vector<std::uint8_t> wanted(count, 1);
    // An unwanted cell must be left untouched: its output keeps the -1.0 it was filled with.
    wanted[7] = 0;
    std::vector<double> out(count, -1.0);
    cellLogits(inputs.view(), w, wanted, out);
    EXPECT_EQ(out[7], -1.0);
    for (std::size_t c = 0; c < count; ++c) {
      if (wanted[c] == 0) continue;
      double logit = w.outputBias;
      for (std::size_t u = 0; u < units; ++u) {
        // The comparison below is exact, so the order is part of the contract: bias first, then
        // the features in ascending order. Adding the same products in another order could round
        // differently.
        double sum = w.hiddenBias[u];
        for (std::size_t k = 0; k < features; ++k) {
          const double standard = (rows[k * count + c] - w.mean[k]) / w.scale[k];
          // Product and sum are two separately rounded steps; a fused multiply-add rounds once and
          // could miss the expected bits.
          const double product = w.hidden[k * units + u] * standard;
          sum += product;
        }
        // A unit whose sum is negative contributes nothing, whatever its output weight.
        const double term = std::max(sum, 0.0) * w.output[u];
        logit += term;
      }
      ASSERT_EQ(out[c], logit) << units << " units, cell " << c;
    }
  }
}

TEST_P(CellNetwork, RefusesInputsAndWeightsThatDoNotFit) {
  const Inputs inputs(100, 1);
  const std::vector<std::uint8_t> wanted(100, 1);
  std::vector<double> out(100);
  EXPECT_THROW(cellLogits(inputs.view(), weightsFor(48, 24), wanted, out), std::invalid_argument);
  CellInputs shortRow = inputs.view();
  // Only the view of margin loses its last cell; count still says 100.
  shortRow.margin = shortRow.margin.first(99);
  EXPECT_THROW(cellLogits(shortRow, weightsFor(49, 24), wanted, out), std::invalid_argument);
}

TEST_P(Vibrato, APitchSwingingAtAHalfPeriodInRangeCorrelatesNegatively) {
  // Motion reversing every 10 cells (a 6.25 Hz vibrato at 8 ms cells), then still.
  std::vector<double> motion(300, 0.0);
  // The sine repeats every 20 cells, so a shift by 10 flips its sign and the motion correlates
  // with its shifted self at close to -1.
  for (std::size_t i = 0; i < 200; ++i) motion[i] = std::sin(std::numbers::pi * static_cast<double>(i) / 10.0);
  std::vector<double> out(motion.size());
  worstCorrelations(motion, out);
  EXPECT_LT(out[100], -0.9);
  EXPECT_GT(out[260], -0.1);  // no movement: no correlation at all
  // Cells without enough motion around them get infinity, which can't be mistaken for a strongly
  // negative correlation. At the end, cell i has a value only while i + kVibratoWindow +
  // kLongestHalfPeriod < motion.size(); the next two lines check both sides of that limit.
  EXPECT_EQ(out[kVibratoWindow - 1], std::numeric_limits<double>::infinity());
  EXPECT_EQ(out[motion.size() - kVibratoWindow - kLongestHalfPeriod], std::numeric_limits<double>::infinity());
  EXPECT_NE(out[motion.size() - kVibratoWindow - kLongestHalfPeriod - 1], std::numeric_limits<double>::infinity());
}

TEST_P(CellWindows, ExtremesAndSumsAreTheWindowsOwn) {
  std::mt19937 random(11);
  std::vector<double> values(517);
  // Whole numbers from 0 to 100, so 517 values contain many ties for the extremes to meet.
  for (double& v : values) v = std::round(static_cast<double>(random() % 1000) / 10.0);
  for (const std::size_t window : {1, 2, 16, 188, 517}) {
    // One output per position where the window fits: 517 - 188 + 1 = 330 for a window of 188, and
    // a single one for 517.
    std::vector<double> lowest(values.size() - window + 1);
    std::vector<double> highest(lowest.size());
    slidingExtremes(values, window, false, lowest);
    slidingExtremes(values, window, true, highest);
    for (std::size_t i = 0; i < lowest.size(); ++i) {
      const auto from = values.begin() + static_cast<std::ptrdiff_t>(i);
      ASSERT_EQ(lowest[i], *std::min_element(from, from + static_cast<std::ptrdiff_t>(window))) << window;
      ASSERT_EQ(highest[i], *std::max_element(from, from + static_cast<std::ptrdiff_t>(window))) << window;
    }
  }
  std::vector<double> none;
  // A window longer than the values fits nowhere, so the output is empty and the call must return
  // without writing or throwing.
  slidingExtremes(values, 600, false, none);
  std::vector<double> sums(values.size());
  // Each window starts 3 cells before its own and is 7 long. Cells before the start count as -1.0
  // and cells past the end as zero, so the sum at cell 0 is -3 plus values 0 to 3.
  windowSums(values, 3, 7, -1.0, sums);
  for (std::size_t i = 0; i < values.size(); ++i) {
    double expected = 0.0;
    for (std::size_t k = 0; k < 7; ++k) {
      // Converted to signed before subtracting, so that positions before the start become negative
      // instead of huge.
      const auto at = static_cast<std::int64_t>(i + k) - 3;
      expected += at < 0 ? -1.0 : at >= static_cast<std::int64_t>(values.size()) ? 0.0 : values[static_cast<std::size_t>(at)];
    }
    ASSERT_EQ(sums[i], expected) << i;  // whole numbers: exact in any order
  }
}

TEST_P(CellWindows, EnergiesAreTheWindowsSumsOfSquares) {
  std::vector<std::int16_t> samples(1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 7 == 0 ? -32768 : i * 37 % 20000);
  std::vector<double> out(8);
  // Windows of 256 samples every 128, each starting 64 samples early. Cell 0 covers -64 to 191 and
  // cell 7 covers 832 to 1087; samples outside 0 to 999 add nothing.
  windowEnergies(samples, 128, 256, 64, out);
  for (std::size_t c = 0; c < out.size(); ++c) {
    double expected = 0.0;
    for (std::int64_t i = static_cast<std::int64_t>(c * 128) - 64; i < static_cast<std::int64_t>(c * 128) + 192; ++i) {
      if (i >= 0 && i < 1000) expected += static_cast<double>(samples[static_cast<std::size_t>(i)]) * samples[static_cast<std::size_t>(i)];
    }
    // Exact equality holds because a square is at most 2^30 and 256 of them at most 2^38, far
    // below the 2^53 up to which a double holds every whole number.
    EXPECT_EQ(out[c], expected) << c;
  }
}

// Values whose sums and products round at every step (and so depend on the order of operations):
// magnitudes over twelve decades, either sign.
std::vector<double> roughValues(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<double> values(count);
  for (double& v : values) v = std::ldexp(mantissa(random), exponent(random));
  return values;
}

// The same with NaN and zeros of either sign among them, where the builds' maxima and minima (which
// take the first value unless the second is strictly beyond it) could pick another.
std::vector<double> roughValuesWithGaps(std::size_t count, unsigned seed) {
  std::vector<double> values = roughValues(count, seed);
  // Later lines win where the patterns meet: index 31 is first NaN and ends as -0.0, index 26 is
  // first -0.0 and ends as 0.0.
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 7 == 3) values[i] = std::numeric_limits<double>::quiet_NaN();
    if (i % 5 == 1) values[i] = -0.0;
    if (i % 11 == 4) values[i] = 0.0;
  }
  return values;
}

// The feature rows of all of the inputs' cells, then their log-odds.
std::vector<double> featuresAndLogits(const Inputs& inputs) {
  const std::size_t features = featureCount(6, 6);
  // One vector carries both results, features first and one logit per cell after them, so a single
  // bitwise comparison covers both kernels.
  std::vector<double> out(features * inputs.count + inputs.count);
  featureRows(inputs.view(), 0, inputs.count, std::span(out).first(features * inputs.count));
  const std::vector<std::uint8_t> wanted(inputs.count, 1);
  cellLogits(inputs.view(), weightsFor(features, 26), wanted, std::span(out).last(inputs.count));
  return out;
}

// run() builds its inputs anew from fixed seeds on each call, so two runs differ only in the
// kernel build that is forced around them.
struct KernelCase {
  std::string name;
  std::function<std::vector<double>()> run;
};

// Each kernel on inputs that cross its blocks of cells and end mid-block.
std::vector<KernelCase> kernelCases() {
  return {
      {"band powers",
       [] {
         std::mt19937 random(21);
         std::vector<std::int16_t> samples(41 * kCellSamples + 77);
         for (auto& s : samples) s = static_cast<std::int16_t>(static_cast<std::int32_t>(random() % 65536) - 32768);
         const Tables tables;
         std::vector<double> out(cellCount(samples.size()) * (tables.edges.size() - 1));
         bandPowers(samples, tables.spans(), out);
         return out;
       }},
      {"features and log-odds",
       [] {
         Inputs inputs(333, 17);
         // The replacement has the same length as the old levels, so the six rows still fit count.
         inputs.levels = roughValues(inputs.levels.size(), 18);
         return featuresAndLogits(inputs);
       }},
      {"features and log-odds through NaN and signed zeros",
       [] {
         Inputs inputs(333, 27);
         inputs.levels = roughValuesWithGaps(inputs.levels.size(), 28);
         inputs.score = roughValuesWithGaps(inputs.count, 29);
         return featuresAndLogits(inputs);
       }},
      {"vibrato through NaN and signed zeros",
       [] {
         std::vector<double> motion = roughValuesWithGaps(700, 30);
         std::vector<double> out(motion.size());
         worstCorrelations(motion, out);
         return out;
       }},
      {"vibrato",
       [] {
         std::vector<double> motion = roughValues(700, 19);
         std::vector<double> out(motion.size());
         worstCorrelations(motion, out);
         return out;
       }},
      {"window sums",
       [] {
         const std::vector<double> values = roughValues(301, 20);
         // Room for two results of 301 values: windowSums fills the first half, centredSums the
         // second.
         std::vector<double> out(2 * values.size());
         windowSums(values, 5, 11, 0.375, std::span(out).first(values.size()));
         centredSums(values, 25, std::span(out).last(values.size()));
         return out;
       }},
      {"window energies",
       [] {
         std::vector<std::int16_t> samples(5000);
         // The subtraction wraps in unsigned arithmetic, and the narrowing cast keeps the low 16
         // bits, which gives the intended signed value: i = 0 yields -32768.
         for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7919 % 65536 - 32768);
         // Rounded up: 5000 samples make 39 full steps of 128 and one partial, so 40 outputs.
         std::vector<double> out((samples.size() + 127) / 128);
         windowEnergies(samples, 128, 512, 32, out);
         return out;
       }},
  };
}

// A plain TEST, because it needs the results of several builds side by side, while a TEST_P body
// runs under a single forced build.
TEST(DecisionKernels, EveryBuildGivesTheBaselinesBits) {
  for (const KernelCase& kernel : kernelCases()) {
    std::vector<double> baseline;
    {
      // Lives only in this inner block, so the baseline is no longer forced when the loop below
      // forces each build in turn.
      const ScopedKernelIsa forced(KernelIsa::Baseline);
      baseline = kernel.run();
    }
    for (const KernelIsa isa : availableKernelIsas()) {
      const ScopedKernelIsa forced(isa);
      const std::vector<double> out = kernel.run();
      ASSERT_EQ(out.size(), baseline.size());
      for (std::size_t i = 0; i < out.size(); ++i) {
        // Compared as bits because == would call two NaNs different and would accept 0.0 for -0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(baseline[i]))
            << kernel.name << " under " << kernelIsaName(isa) << ", value " << i;
      }
    }
  }
}

TEST(SeedRuns, PreviousAndNextSeedAndWhetherTheyShareTheRun) {
  // Cells:      0  1  2  3  4  5  6  7
  // seed:       .  S  .  .  .  S  .  .
  // runs:       .  R  R  .  R  R  R  .
  const std::vector<std::uint8_t> seed{0, 1, 0, 0, 0, 1, 0, 0};
  const std::vector<std::uint8_t> runs{0, 1, 1, 0, 1, 1, 1, 0};
  std::vector<std::int64_t> previous(8), following(8);
  std::vector<std::uint8_t> samePrevious(8), sameFollowing(8);
  seedRuns(seed, runs, {previous, following, samePrevious, sameFollowing});
  // A seed counts as its own previous and next seed: cells 1 and 5 hold their own index in both
  // lists. Cells with no seed on a side get that side's marker.
  EXPECT_EQ(previous, (std::vector<std::int64_t>{kNoSeedBefore, 1, 1, 1, 1, 5, 5, 5}));
  EXPECT_EQ(following, (std::vector<std::int64_t>{1, 1, 5, 5, 5, 5, kNoSeedAfter, kNoSeedAfter}));
  // Sharing needs both the cell and the seed in one unbroken run. Cell 4 has previous seed 1 in
  // another run (0) and next seed 5 in its own (1); cell 3 lies in no run and gets 0 both ways.
  EXPECT_EQ(samePrevious, (std::vector<std::uint8_t>{0, 1, 1, 0, 0, 1, 1, 0}));
  EXPECT_EQ(sameFollowing, (std::vector<std::uint8_t>{0, 1, 0, 0, 1, 1, 0, 0}));
}

}  // namespace
}  // namespace korvanel::decision
