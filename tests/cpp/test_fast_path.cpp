// The fast path against the plain reference, bit for bit: every frame's
// energy, voiced flag, score and fundamental (the FrameTrace), every segment
// and the final result, on many kinds of input and at many limits; and its
// two parts (batched spectra, table-driven scoring) on their own. Every
// kernel build this processor can run is compared, each on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "pipeline/do_sad.h"
#include "pipeline/sad_context.h"
#include "pitch/harmonic_grid.h"
#include "spectral/batch_spectra.h"
#include "spectral/fft_engine.h"
#include "simd/kernel_isa.h"
#include "every_kernel.h"

namespace korvanel {
namespace {

using Samples = std::vector<std::int16_t>;
constexpr double kRate = 16000.0;

std::int16_t clip16(double v) { return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

Samples silence(std::int32_t n) { return Samples(n, 0); }

Samples noise(std::int32_t n, double amplitude, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Samples out(n);
  for (auto& s : out) s = clip16((static_cast<double>(rng()) / 4294967295.0 * 2.0 - 1.0) * amplitude);
  return out;
}

// Harmonic complex with a gliding fundamental, cut into syllables by an
// envelope, with a little noise: what the detector calls speech.
Samples voiced(std::int32_t n, double gain, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Samples out(n);
  double phase = 0.0;
  for (std::int32_t t = 0; t < n; ++t) {
    const double time = t / kRate;
    const double f0 = 140.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * time);
    phase += 2.0 * M_PI * f0 / kRate;
    const double syllable = std::fmod(time, 0.9) < 0.55 ? std::sin(M_PI * std::fmod(time, 0.9) / 0.55) : 0.0;
    double v = 0.0;
    for (int h = 1; h <= 20; ++h) v += std::sin(h * phase) / h;
    const double jitter = static_cast<double>(rng() % 2001) - 1000.0;
    out[t] = clip16(gain * (3000.0 * syllable * v + 0.05 * jitter));
  }
  return out;
}

Samples concat(std::vector<Samples> parts) {
  Samples out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

void expectSameBits(const Float64Array& plain, const Float64Array& fast, const std::string& what) {
  ASSERT_EQ(plain.size(), fast.size()) << what;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(bits(plain[i]), bits(fast[i])) << what << " differs at entry " << i << ": " << plain[i] << " vs "
                                             << fast[i];
  }
}

std::string isaName(KernelIsa isa) { return std::string(kernelIsaName(isa)); }

void expectSameDetection(const Samples& samples, std::int32_t limit, const SegmentList& plain,
                         const FrameTrace& plainTrace) {
  FrameTrace fastTrace;
  const SegmentList fast = runDetection(samples, limit, &fastTrace, DetectionPath::Fast);
  ASSERT_EQ(plainTrace.starts, fastTrace.starts);
  expectSameBits(plainTrace.energies, fastTrace.energies, "energy");
  ASSERT_EQ(plainTrace.voiced, fastTrace.voiced);
  expectSameBits(plainTrace.scores, fastTrace.scores, "score");
  expectSameBits(plainTrace.f0s, fastTrace.f0s, "f0");
  ASSERT_EQ(plain.count, fast.count);
  ASSERT_EQ(plain.starts, fast.starts);
  ASSERT_EQ(plain.ends, fast.ends);
  expectSameBits(plain.levels, fast.levels, "level");
  ASSERT_EQ(plain.tracks.size(), fast.tracks.size());
  for (std::size_t i = 0; i < plain.tracks.size(); ++i) {
    expectSameBits(plain.tracks[i].energies, fast.tracks[i].energies, "track energy");
    expectSameBits(plain.tracks[i].scores, fast.tracks[i].scores, "track score");
    expectSameBits(plain.tracks[i].f0s, fast.tracks[i].f0s, "track f0");
  }
  EXPECT_EQ(reduceSegments(plain), reduceSegments(fast));
}

// The plain path once, then the fast path with every kernel build.
void expectSameDetection(const Samples& samples, std::int32_t limit) {
  FrameTrace plainTrace;
  const SegmentList plain = runDetection(samples, limit, &plainTrace, DetectionPath::Plain);
  for (const KernelIsa isa : availableKernelIsas()) {
    SCOPED_TRACE("kernel " + isaName(isa));
    const ScopedKernelIsa forced(isa);
    expectSameDetection(samples, limit, plain, plainTrace);
  }
}

struct InputCase {
  std::string name;
  Samples samples;
};

std::vector<InputCase> inputCases() {
  return {
      {"silence", silence(40000)},
      {"quiet_noise", noise(50000, 12.0, 1)},
      {"loud_noise", noise(60000, 20000.0, 2)},
      {"full_scale_noise", noise(40000, 40000.0, 3)},
      {"voiced", voiced(80000, 1.0, 4)},
      {"voiced_quiet", voiced(70000, 0.05, 5)},
      {"voiced_clipped", voiced(64000, 25.0, 6)},
      {"voiced_then_noise", concat({voiced(40000, 1.0, 7), noise(30000, 3000.0, 8), silence(5000)})},
      {"noise_gaps_voiced", concat({silence(9000), voiced(30000, 0.7, 9), silence(3000), voiced(26000, 1.3, 10)})},
      {"constant_11", Samples(30000, 11)},
      {"constant_min", Samples(30000, -32768)},
  };
}

class FastPathTest : public ::testing::TestWithParam<InputCase> {};

TEST_P(FastPathTest, SameTraceSegmentsAndResultAtManyLimits) {
  const Samples& samples = GetParam().samples;
  const auto size = static_cast<std::int32_t>(samples.size());
  std::vector<std::int32_t> limits = {size, size - 1, 16000, 15999, 0, -5, 2049, 16000 + 2048, 16000 + 2049};
  for (std::int32_t hopOffset : {-1, 0, 1, 127, 255, 383, 511}) limits.push_back(size - 2048 - hopOffset);
  std::mt19937 rng(size);
  for (int i = 0; i < 6; ++i) limits.push_back(16000 + static_cast<std::int32_t>(rng() % (size - 16000)));
  for (std::int32_t limit : limits) {
    if (limit > size) continue;
    SCOPED_TRACE("limit " + std::to_string(limit));
    expectSameDetection(samples, limit);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FastPathTest, ::testing::ValuesIn(inputCases()),
                         [](const auto& info) { return info.param.name; });

// Long loud unvoiced stretches with no run open, then speech: the fast path
// keeps only the last entries of its idle run buffer, and the speech's
// segments must still get the same entries before their first voiced frame.
TEST(FastPathLongInputTest, LongLoudUnvoicedStretchThenSpeech) {
  const Samples samples = concat({noise(16000 * 36, 6000.0, 21), voiced(40000, 1.0, 22), silence(4000),
                                  noise(16000 * 34, 6000.0, 23), voiced(30000, 0.8, 24), silence(20000)});
  const auto size = static_cast<std::int32_t>(samples.size());
  EXPECT_GT(runDetection(samples, size, nullptr, DetectionPath::Plain).count, 1);
  for (std::int32_t limit : {size, size - 20000 - 1000}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    expectSameDetection(samples, limit);
  }
}

// Every lane of a batch against frameEnergy on its own: the energy and every
// normalised-spectrum entry that scoring reads.
TEST_P(EveryKernelTest, EveryLaneMatchesFrameEnergy) {
  const Samples samples = concat({voiced(30000, 1.0, 11), noise(20000, 9000.0, 12), Samples(6000, 32767)});
  SadContext context{SadConfig{}};
  BatchSpectra batch(*context.fft, 128);
  const auto limit = static_cast<std::int32_t>(samples.size());
  for (std::int32_t first = 0; first < limit; first += 4 * 128 * 7 + 128) {
    batch.measure(samples, first, limit);
    for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) {
      const double energy = context.frameEnergy(samples, first + lane * 128, limit);
      ASSERT_EQ(bits(energy), bits(batch.energy(lane))) << "frame " << first + lane * 128;
      if (energy == 0.0) continue;
      const double* row = batch.normSpectrum(lane);
      for (std::int32_t k = 0; k < context.halfSize; ++k) {
        ASSERT_EQ(bits(context.fft->normSpectrum[k]), bits(row[k])) << "frame " << first + lane * 128 << " bin " << k;
      }
    }
  }
}

// A batch of digital silence is not transformed: its energies and
// magnitudes must still be the plain engine's, and a sample that one of its
// frames reads, however small and wherever it lies, must make it transform.
// Each case measures a loud batch first, so that magnitudes a skipped batch
// failed to clear would show.
struct SilentBatchCase {
  std::string name;
  std::int32_t fitting;  // frames of the batch that fit below the limit
  std::int32_t offset;   // of the one non-zero sample from the batch's first start; -1: none
  std::int16_t value;
};

TEST_P(EveryKernelTest, SilentBatchesMeasureAsThePlainEngine) {
  constexpr std::int32_t kFirst = 3 * 128;
  constexpr std::int32_t kSpan = (kBatchLanes - 1) * 128 + 2048;  // samples the eight frames read
  const SilentBatchCase cases[] = {
      {"all silent", kBatchLanes, -1, 0},
      {"first sample of the first frame", kBatchLanes, 0, 1},
      {"last sample of the last frame", kBatchLanes, kSpan - 1, -1},
      {"just past the last frame", kBatchLanes, kSpan, 32767},
      {"last sample of the last frame that fits", 3, 2 * 128 + 2047, 1},
      {"first sample only a frame that does not fit reads", 3, 2 * 128 + 2048, -32768},
  };
  const Samples loud = noise(kFirst + kSpan + 128, 9000.0, 31);
  for (const SilentBatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Samples samples = silence(kFirst + kSpan + 128);
    if (c.offset >= 0) samples[kFirst + c.offset] = c.value;
    // The limit lets exactly c.fitting frames fit (a frame must end before limit - 1).
    const std::int32_t limit = kFirst + (c.fitting - 1) * 128 + 2048 + 1;
    SadContext context{SadConfig{}};
    BatchSpectra batch(*context.fft, 128);
    batch.measure(loud, kFirst, static_cast<std::int32_t>(loud.size()));
    batch.measure(samples, kFirst, limit);
    for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) {
      const double energy = context.frameEnergy(samples, kFirst + lane * 128, limit);
      ASSERT_EQ(bits(energy), bits(batch.energy(lane))) << "lane " << lane;
      if (lane >= c.fitting) continue;
      for (std::int32_t k = 0; k < context.halfSize; ++k) {
        ASSERT_EQ(bits(context.fft->magnitudes[k]), bits(batch.mags[kBatchLanes * k + lane]))
            << "lane " << lane << " bin " << k;
      }
    }
  }
}

// The kernel splits its passes by the transform size (stage triples over
// the whole frame only from large spans on, the rest in blocks), and frames a
// sixteenth of the transform apart take the shared-column form: every split
// against the plain engine, over two rounds of batches so that no lane can
// live on what an earlier batch left in the work area. The last batches
// reach past the limit, where lanes stop fitting and the columns run out of
// samples.
void expectLanesMatchPlainEngine(std::int32_t n, std::int32_t hop) {
  FftEngine engine(n);
  BatchSpectra batch(engine, hop);
  const Samples samples = concat({voiced(12000, 1.0, 21), noise(12000, 9000.0, 22)});
  const auto limit = static_cast<std::int32_t>(samples.size());
  for (std::int32_t first = 0; first < limit; first += 8 * hop * 3 + 8 * hop / 2) {
    batch.measure(samples, first, limit);
    for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) {
      const std::int32_t start = first + lane * hop;
      if (start + 2 * n >= limit) {
        ASSERT_EQ(batch.energy(lane), 0.0) << "frame " << start;
        continue;
      }
      Float64Array re(2 * n), im(2 * n, 0.0);
      for (std::int32_t t = 0; t < 2 * n; ++t) re[t] = samples[start + t] * engine.window[t];
      engine.transform(re, im);
      for (std::int32_t k = 0; k < n; ++k) engine.magnitudes[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
      const double energy = engine.spectrumNorm(engine.magnitudes);
      ASSERT_EQ(bits(energy), bits(batch.energy(lane))) << "frame " << start;
      if (energy == 0.0) continue;
      const double* row = batch.normSpectrum(lane);
      for (std::int32_t k = 1; k < n; ++k) ASSERT_EQ(bits(engine.normSpectrum[k]), bits(row[k])) << "bin " << k;
    }
  }
}

// measureAhead against measure, batch by batch: each call's energies,
// magnitudes and normalised rows. A case is a walk of calls: in order (the
// batch ahead taken up, its squared norms summed during the next one's
// transform), through silent batches and past the limit, and calls that
// must not take up what is held ahead: another start, other samples at the
// same start, another limit.
struct AheadStep {
  std::int32_t firstStart;
  std::int32_t samples;  // which of the case's signals
  std::int32_t limit;    // -1: the signal's end
};

struct AheadCase {
  std::string name;
  std::int32_t n;
  std::int32_t hop;
  std::vector<AheadStep> steps;
};

void expectSameBatch(BatchSpectra& ahead, BatchSpectra& plain, std::int32_t n, const std::string& where) {
  for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) {
    ASSERT_EQ(bits(plain.energy(lane)), bits(ahead.energy(lane))) << where << " lane " << lane;
    if (!plain.measured[lane]) continue;
    for (std::int32_t k = 0; k < n; ++k) {
      ASSERT_EQ(bits(plain.mags[kBatchLanes * k + lane]), bits(ahead.mags[kBatchLanes * k + lane]))
          << where << " lane " << lane << " bin " << k;
    }
    if (plain.energy(lane) == 0.0) continue;
    const double* expected = plain.normSpectrum(lane);
    const double* row = ahead.normSpectrum(lane);
    for (std::int32_t k = 1; k < n; ++k) ASSERT_EQ(bits(expected[k]), bits(row[k])) << where << " row bin " << k;
  }
}

std::vector<AheadCase> aheadCases() {
  const auto walk = [](std::int32_t from, std::int32_t batches, std::int32_t span, std::int32_t samples = 0,
                       std::int32_t limit = -1) {
    std::vector<AheadStep> steps;
    for (std::int32_t i = 0; i < batches; ++i) steps.push_back({from + i * span, samples, limit});
    return steps;
  };
  const auto join = [](std::vector<std::vector<AheadStep>> parts) {
    std::vector<AheadStep> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  constexpr std::int32_t kSpan = kBatchLanes * 128;
  return {
      {"in_order_to_the_end", 1024, 128, walk(0, 48, kSpan)},
      {"from_an_odd_start", 1024, 128, walk(3 * 128 + 5, 45, kSpan)},
      {"jumps_back_and_ahead", 1024, 128,
       join({walk(0, 3, kSpan), walk(kSpan, 2, kSpan), walk(20 * kSpan, 3, kSpan), walk(7, 2, kSpan)})},
      {"other_samples_at_the_same_start", 1024, 128,
       join({walk(0, 2, kSpan), walk(2 * kSpan, 1, kSpan, 1), walk(3 * kSpan, 2, kSpan), walk(5 * kSpan, 1, kSpan, 1)})},
      {"another_limit_at_the_same_start", 1024, 128,
       join({walk(0, 2, kSpan, 0, 30000), walk(2 * kSpan, 2, kSpan, 0, 4000 + 2 * kSpan), walk(4 * kSpan, 2, kSpan)})},
      {"smaller_shared_columns", 64, 16, walk(0, 60, 8 * 16)},
      {"without_shared_columns", 1024, 100, walk(0, 40, 8 * 100)},
  };
}

TEST_P(EveryKernelTest, MeasuringAheadGivesMeasuresBits) {
  // Loud, digital silence (whole batches of it, and batches that end in it),
  // then voiced sound; the second signal differs from the first everywhere.
  const Samples signals[] = {
      concat({noise(9000, 9000.0, 41), silence(7000), voiced(20000, 1.0, 42), silence(2500), noise(9000, 300.0, 43)}),
      concat({voiced(24000, 0.8, 44), noise(23500, 5000.0, 45)}),
  };
  for (const AheadCase& c : aheadCases()) {
    SCOPED_TRACE(c.name);
    FftEngine engine(c.n);
    BatchSpectra ahead(engine, c.hop), plain(engine, c.hop);
    for (const AheadStep& step : c.steps) {
      const Samples& samples = signals[step.samples];
      const std::int32_t limit = step.limit < 0 ? static_cast<std::int32_t>(samples.size()) : step.limit;
      ahead.measureAhead(samples, step.firstStart, limit);
      plain.measure(samples, step.firstStart, limit);
      expectSameBatch(ahead, plain, c.n, "batch at " + std::to_string(step.firstStart));
    }
  }
}

// Every kernel build, one after another.
void forEveryKernel(const std::function<void()>& check) {
  for (const KernelIsa isa : availableKernelIsas()) {
    SCOPED_TRACE("kernel " + isaName(isa));
    const ScopedKernelIsa forced(isa);
    check();
  }
}

class BatchSpectraSizeTest : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(BatchSpectraSizeTest, EveryLaneMatchesThePlainEngine) {
  forEveryKernel([] { expectLanesMatchPlainEngine(GetParam(), 128); });
}

TEST_P(BatchSpectraSizeTest, SharedColumnsMatchThePlainEngine) {
  const std::int32_t n = GetParam();
  if (n < 16) GTEST_SKIP() << "the shared-column form needs a hop of at least 2";
  forEveryKernel([n] { expectLanesMatchPlainEngine(n, n / 8); });
}

INSTANTIATE_TEST_SUITE_P(HalfSizes, BatchSpectraSizeTest, ::testing::Values(8, 16, 32, 64, 128, 256, 512, 1024, 2048));

// The normalised rows divide without the divider where the processor has
// FMA: every quotient must still be the division's, bit for bit. Magnitudes
// from many binades (with exact powers of two, their neighbours and
// all-ones mantissas, zeros and values small enough to take the division
// instead), against norms of every size a frame can have; each lane with
// its own norm. The kinds of magnitude come in three mixes: all of them;
// only ordinary binades, so that whole groups of bins take the sequence
// without lane tests; and the ends of that sequence's range, 2^-500 and
// 2^500, with their neighbours inside, now and then one outside.
TEST_P(EveryKernelTest, NormalisedRowsAreTheDivisionsQuotients) {
  FftEngine engine(1024);
  BatchSpectra batch(engine, 128);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  const auto magnitude = [&](std::uint64_t kind) {
    switch (kind) {
      case 0: return 0.0;
      case 1: return std::ldexp(1.0, static_cast<int>(rng() % 120) - 60);
      case 2: return std::nextafter(std::ldexp(1.0, static_cast<int>(rng() % 120) - 60), 0.0);
      case 3: return std::ldexp(2.0 - 0x1p-52, static_cast<int>(rng() % 120) - 60);
      case 4: return std::ldexp(mantissa(rng), -700 - static_cast<int>(rng() % 374));  // tiny, subnormal
      default: return std::ldexp(mantissa(rng), static_cast<int>(rng() % 120) - 60);
    }
  };
  // An end of the lane-test-free range, or its neighbour inside or outside.
  const auto rangeEnd = [&](bool inside) {
    const double end = rng() % 2 == 0 ? 0x1p-500 : 0x1p500;
    if (inside) return rng() % 2 == 0 ? end : std::nextafter(end, 1.0);
    return std::nextafter(end, end < 1.0 ? 0.0 : INFINITY);
  };
  const std::function<double()> mixes[] = {
      [&] { return magnitude(rng() % 8); },
      [&] { return magnitude(1 + rng() % 3 + (rng() % 2) * 4); },
      [&] { return rng() % 4 == 0 ? rangeEnd(true) : magnitude(5); },
      [&] { return rng() % 256 == 0 ? rangeEnd(false) : rng() % 4 == 0 ? rangeEnd(true) : magnitude(5); },
  };
  for (const auto& nextMagnitude : mixes) {
    for (int round = 0; round < 600; ++round) {
      for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) {
        batch.energies[lane] = round % 50 == 0 ? std::ldexp(mantissa(rng), -1000) : std::ldexp(mantissa(rng), static_cast<int>(rng() % 40));
      }
      for (double& m : batch.mags) m = nextMagnitude();
      batch.normalised = false;
      for (std::int32_t lane = 0; lane < kBatchLanes; ++lane) {
        const double* row = batch.normSpectrum(lane);
        for (std::int32_t k = 1; k < 1024; ++k) {
          const double expected = batch.mags[kBatchLanes * k + lane] / batch.energies[lane];
          ASSERT_EQ(bits(expected), bits(row[k])) << batch.mags[kBatchLanes * k + lane] << " / " << batch.energies[lane];
        }
      }
    }
  }
}


// Spectra of halfSize entries built to hit the scoring's tie-breaks: sparse
// peaks of equal height on harmonic grids, plateaus, random sparse peaks on
// the analyzer's own candidates; then values no magnitude spectrum holds
// (negative, infinite, NaN, subnormal, huge), which the fast path must treat
// exactly as the plain one does.
std::vector<Float64Array> craftedSpectra(const PitchAnalyzer& analyzer) {
  const std::int32_t n = analyzer.halfSize;
  std::vector<Float64Array> out;
  Float64Array every16(n, 0.0);
  for (int k = 16; k < n; k += 16) every16[k] = 0.125;
  out.push_back(every16);
  Float64Array lowFirst(n, 0.0);
  for (int m = 1; m <= 59 && std::round(9.6 * m) < n; ++m) lowFirst[static_cast<int>(std::round(9.6 * m))] = 0.125;
  lowFirst[9] = 0.125;
  out.push_back(lowFirst);
  out.push_back(Float64Array(n, 0.03));
  std::mt19937 rng(99);
  const double reach = std::min(static_cast<double>(n - 2), 4000.0 / analyzer.binWidth + 8.0);
  for (int i = 0; i < 300; ++i) {
    Float64Array s(n, 0.0);
    // Every fifth from the lowest candidates, which judge the most harmonics.
    const std::int32_t choices = i % 5 == 4 ? std::min(analyzer.candidateCount, 4) : analyzer.candidateCount;
    const double step = analyzer.candidates[rng() % choices];
    for (int m = 1; m * step < reach; ++m) {
      if (rng() % 4 != 0) s[static_cast<int>(std::round(m * step)) + static_cast<int>(rng() % 3) - 1] = 0.1;
    }
    for (int j = 0; j < 40; ++j) s[rng() % n] = (rng() % 8) * 0.02;
    if (i % 3 == 0) {
      for (auto& v : s) v += (rng() % 1000) * 1e-5;
    }
    out.push_back(s);
  }
  const double oddValues[] = {-0.05, INFINITY, -INFINITY, NAN, 4.9e-324, 1e-310, 0x1p-950, 0x1p-899, 1e300, DBL_MAX};
  for (int i = 0; i < 60; ++i) {
    Float64Array s = out[3 + i];
    for (int j = 0; j < 12; ++j) s[rng() % n] = oddValues[(i + j) % std::size(oddValues)];
    if (i % 4 == 0) {
      for (auto& v : s) v *= oddValues[6 + i / 4 % 4];  // the whole spectrum tiny or huge
    }
    out.push_back(s);
  }
  return out;
}

struct GridCase {
  std::string name;
  SadConfig config;
  int minVoiced;  // the spectra must exercise acceptance, not only refusals
};

void PrintTo(const GridCase& gridCase, std::ostream* os) { *os << gridCase.name; }

std::vector<GridCase> gridCases() {
  SadConfig oddCount;  // 68 candidates: the last group of lanes is part filled
  oddCount.f0Step = 7;
  SadConfig fewHarmonics;  // from four harmonics down to none
  fewHarmonics.f0Min = 700;
  fewHarmonics.f0Max = 4700;
  fewHarmonics.f0Step = 100;
  fewHarmonics.scoreThreshold = 0.05;  // two harmonics' prominences can pass it
  SadConfig belowZero = fewHarmonics;  // every score passes, even of candidates without harmonics or padding
  belowZero.f0Step = 110;                // 36 candidates: the last group of lanes is part filled
  belowZero.scoreThreshold = -0.01;
  SadConfig narrowBand;  // one harmonic each on eight bins: fourteen windows, the vector steps' bounds at both ends
  narrowBand.f0Min = 1900;
  narrowBand.f0Max = 1960;
  narrowBand.scoreThreshold = -0.01;  // every candidate's score of 0.0 passes: its peak decides its frequency
  SadConfig shortSpectrum;  // harmonics up to twice past the probe's guard
  shortSpectrum.sampleRate = 4000;
  shortSpectrum.halfSize = 256;
  return {{"shipped", SadConfig{}, 20},
          {"odd_candidate_count", oddCount, 20},
          {"few_harmonics", fewHarmonics, 20},
          {"threshold_below_zero", belowZero, 20},
          {"short_spectrum", shortSpectrum, 20},
          {"narrow_band", narrowBand, 20}};
}

class HarmonicGridTest : public ::testing::TestWithParam<std::tuple<GridCase, KernelIsa>> {};

TEST_P(HarmonicGridTest, SameEstimateAsScoreFrame) {
  const auto& [gridCase, isa] = GetParam();
  const auto& available = availableKernelIsas();
  if (std::find(available.begin(), available.end(), isa) == available.end()) {
    GTEST_SKIP() << isaName(isa) << " kernels cannot run here";
  }
  const ScopedKernelIsa forced(isa);
  const PitchAnalyzer analyzer{gridCase.config};
  HarmonicGrid grid(analyzer);
  int voicedFrames = 0;
  const std::vector<Float64Array> spectra = craftedSpectra(analyzer);
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    const PitchEstimate plain = analyzer.scoreFrame(spectra[i]);
    const PitchEstimate fast = grid.scoreFrame(spectra[i].data());
    ASSERT_EQ(plain.voiced, fast.voiced) << "spectrum " << i;
    ASSERT_EQ(bits(plain.score), bits(fast.score)) << "spectrum " << i;
    ASSERT_EQ(bits(plain.f0), bits(fast.f0)) << "spectrum " << i;
    ASSERT_EQ(plain.harmonicCount, fast.harmonicCount) << "spectrum " << i;
    voicedFrames += plain.voiced;
  }
  EXPECT_GE(voicedFrames, gridCase.minVoiced);
}

std::string gridTestName(const ::testing::TestParamInfo<std::tuple<GridCase, KernelIsa>>& info) {
  return std::get<0>(info.param).name + "_" + isaName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Grids, HarmonicGridTest,
                         ::testing::Combine(::testing::ValuesIn(gridCases()),
                                            kEveryKernel),
                         gridTestName);

// The window means' division by 3 (done without the divider in some
// builds) against true division, bit for bit, on 40 million inputs: random
// bit patterns (every binade, subnormals, infinities, NaNs), values a few
// ulps from powers of two and from the guard's bounds, products 3q nudged by
// a few ulps, and sums of three spectrum-like values.
double nudged(double x, std::int64_t ulps) { return std::bit_cast<double>(std::bit_cast<std::int64_t>(x) + ulps); }

TEST_P(EveryKernelTest, ThirdsAreCorrectlyRounded) {
  std::mt19937_64 rng(2718);
  const auto ulps = [&] { return static_cast<std::int64_t>(rng() % 9) - 4; };
  const auto binade = [&] { return std::ldexp(1.0, static_cast<int>(rng() % 2098) - 1074); };
  const std::function<double()> inputs[] = {
      [&] { return std::bit_cast<double>(rng()); },
      [&] { return nudged(binade(), ulps()); },
      [&] { return nudged((rng() % 2 ? 0x1p-900 : 0x1p1000) * (rng() % 2 ? 1.0 : 3.0), ulps() * 1000); },
      [&] { return nudged(3.0 * std::bit_cast<double>(rng() >> 2), ulps()); },
      [&] { return static_cast<double>(rng() % 1000) * 1e-3 + static_cast<double>(rng() % 977) / 977.0 + 0.1; },
  };
  const double fixed[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 4.9e-324, DBL_MIN, DBL_MAX, 3.0, 1.0};
  std::vector<double> x(1 << 20), out(x.size());
  for (int batch = 0; batch < 40; ++batch) {
    for (auto& v : x) v = inputs[batch % std::size(inputs)]();
    std::copy(std::begin(fixed), std::end(fixed), x.begin() + batch);  // at every lane offset
    thirdsOf(x.data(), out.data(), static_cast<std::int32_t>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(bits(x[i] / 3.0), bits(out[i])) << std::hexfloat << x[i] << " in batch " << batch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernelTest, kEveryKernel, kernelTestName);

// A kernel named from the environment or by a test must exist and run here;
// the error names it.
TEST(KernelChoiceTest, UnknownOrUnavailableKernelsAreRefusedByName) {
  for (const char* name : {"avx9", "", "AVX2"}) {
    try {
      requireKernelIsa(name);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + name + "'"), std::string::npos) << e.what();
    }
  }
  const auto& available = availableKernelIsas();
  ASSERT_FALSE(available.empty());
  EXPECT_EQ(available.front(), KernelIsa::Baseline);
  for (const KernelIsa isa : {KernelIsa::Baseline, KernelIsa::Avx2, KernelIsa::Avx512, KernelIsa::Neon}) {
    const bool runs = std::find(available.begin(), available.end(), isa) != available.end();
    if (runs) {
      EXPECT_EQ(requireKernelIsa(kernelIsaName(isa)), isa);
      const ScopedKernelIsa forced(isa);
      EXPECT_EQ(activeKernelIsa(), isa);
    } else {
      EXPECT_THROW(requireKernelIsa(kernelIsaName(isa)), std::invalid_argument);
      EXPECT_THROW(ScopedKernelIsa{isa}, std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace korvanel
