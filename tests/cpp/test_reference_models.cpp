// Independent checks of the arithmetic.
//
// 1. The transform against a naive DFT evaluated in long double.
// 2. Slow reference models of the frame measurement (window, transform,
//    magnitudes, norm) and of the harmonic scoring of a frame, written
//    separately in the plainest form, with their own loops and no library
//    code. They must agree with the library bit for bit on frames of a
//    harmonic complex, of noise and of the bundled speech recording.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/sad_context.h"
#include "tests/cpp/example_recording.h"
#include "test_signals.h"

namespace korvanel {
namespace {

using testing::PrintTo;

using testing::Pcm;
using testing::readSpeechExample;
using testing::Xorshift;

// Values are compared as raw 64-bit patterns, so 0.0 against -0.0 counts as a mismatch and two
// equal NaN patterns as a match; a floating-point == would say the opposite in both cases.
std::vector<std::uint64_t> bitsOf(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

std::uint64_t bitsOf(double v) { return std::bit_cast<std::uint64_t>(v); }

// ------------------------------------------------------------ naive DFT

// Largest error of any output bin relative to the RMS magnitude of the exact
// spectrum. The twiddles are built by repeated rotation (up to N/2 steps), so
// the error grows with N: about 4e-14 at N = 2048; the bound leaves a margin
// of five.
constexpr double kDftTolerance = 2e-13;

class TransformVsNaiveDft : public ::testing::TestWithParam<std::int32_t> {};

// The engine writes its spectrum over re and im, and the reference is then summed directly from
// the definition in O(N^2) steps from copies of the input. Seeding with N gives each size its own
// repeatable input.
TEST_P(TransformVsNaiveDft, RandomComplexInput) {
  const std::int32_t n = GetParam();
  // The constructor takes half the transform length, so the smallest size here, N = 2, passes 1.
  const FftEngine fft(n / 2);
  Xorshift rng(static_cast<std::uint64_t>(n));
  std::vector<double> re(n), im(n);
  for (std::int32_t t = 0; t < n; ++t) {
    re[t] = 32768.0 * rng.uniform();
    im[t] = 32768.0 * rng.uniform();
  }
  // The copies must be taken before the call below, which overwrites both arrays in place.
  const std::vector<double> xr = re, xi = im;
  fft.transform(re, im);

  // e^{-2 pi i r / N} for every residue r = k*t mod N.
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<long double> unitRe(n), unitIm(n);
  for (std::int32_t r = 0; r < n; ++r) {
    unitRe[r] = std::cos(-2.0L * pi * r / n);
    unitIm[r] = std::sin(-2.0L * pi * r / n);
  }
  std::vector<long double> exactRe(n), exactIm(n);
  long double energy = 0.0L;
  for (std::int32_t k = 0; k < n; ++k) {
    long double sr = 0.0L, si = 0.0L;
    for (std::int32_t t = 0; t < n; ++t) {
      // Reducing k*t modulo N keeps the angle within one turn, where the table is exact to long
      // double rounding. With N = 8, k = 3 and t = 5 the product 15 picks entry 7.
      const auto r = static_cast<std::size_t>((std::int64_t{k} * t) % n);
      sr += xr[t] * unitRe[r] - xi[t] * unitIm[r];
      si += xr[t] * unitIm[r] + xi[t] * unitRe[r];
    }
    exactRe[k] = sr;
    exactIm[k] = si;
    energy += sr * sr + si * si;
  }
  // Errors are scaled by the RMS of the whole spectrum, not by the bin itself, so a bin that
  // happens to be near zero cannot blow up the ratio.
  const long double rms = std::sqrt(energy / n);
  long double worst = 0.0L;
  for (std::int32_t k = 0; k < n; ++k) {
    worst = std::max(worst, std::hypot(re[k] - exactRe[k], im[k] - exactIm[k]) / rms);
  }
  EXPECT_LT(static_cast<double>(worst), kDftTolerance) << "N = " << n;
}

INSTANTIATE_TEST_SUITE_P(Sizes, TransformVsNaiveDft, ::testing::Values(2, 4, 8, 64, 512, 2048));

// ------------------------------------------------------------ frame measurement model

constexpr std::int32_t L = 2048;  // frame length
// Half of L. The input is real, so the upper half of the spectrum mirrors the lower. The bit
// reversal below also uses this value as the top bit of an 11-bit index.
constexpr std::int32_t n = 1024;  // bins kept

// A silent frame leaves energy at 0.0 and normSpectrum all zeros. Otherwise normSpectrum[0]
// carries the energy itself and not a scaled magnitude.
struct FrameModel {
  std::vector<double> magnitudes;
  std::vector<double> normSpectrum;
  double energy = 0.0;
};

// Window, DIF transform with rotated twiddles, bit reversal, magnitudes and
// norm, one loop per step as the algorithm describes them.
FrameModel measureFrameSlowly(const Pcm& samples, std::int32_t start) {
  const double pi = 3.141592653589793;
  std::vector<double> window(L);
  for (std::int32_t i = 0; i < L; ++i) {
    const double x = i;
    const double size = L;
    // Four-term Blackman-Harris window in its periodic form, dividing by L and not L - 1. It runs
    // from about 0.00006 at i = 0 to 1.0 at i = 1024. The order of multiplying, dividing and
    // adding decides the last bit, so it must stay as written.
    double w = 0.35875;
    w = w - std::cos((x * 6.283185307179586) / size) * 0.48829;
    w = w + std::cos((x * 12.566370614359172) / size) * 0.14128;
    w = w - std::cos((x * 18.84955592153876) / size) * 0.01168;
    window[i] = w;
  }
  std::vector<double> sines(L), cosines(L);
  // Indexed by half the block size c. Entry 0 stays unused because pi / 0 has no meaning here.
  for (std::int32_t c = 1; c < L; ++c) {
    sines[c] = std::sin(pi / static_cast<double>(c));
    cosines[c] = std::cos(pi / static_cast<double>(c));
  }

  std::vector<double> re(L), im(L, 0.0);
  for (std::int32_t t = 0; t < L; ++t) re[t] = static_cast<double>(samples[start + t]) * window[t];

  // Block size s falls from 2048 to 2, eleven stages in all. Each butterfly joins entries c apart
  // and applies the twiddle to the difference, which leaves the result in bit-reversed order.
  for (std::int32_t s = L; s >= 2; s = s / 2) {
    const std::int32_t c = s / 2;
    const double sc = cosines[c];
    const double ss = -1.0 * sines[c];
    double wr = 1.0;
    double wi = 0.0;
    // The twiddle restarts at 1 in each stage and is rotated once per k. Its rounding errors build
    // up along that chain, so computing it directly for each k would be more accurate but would no
    // longer match bit for bit.
    for (std::int32_t k = 0; k < c; ++k) {
      for (std::int32_t g = k; g < L; g = g + s) {
        const double aRe = re[g], aIm = im[g], bRe = re[g + c], bIm = im[g + c];
        const double dr = aRe - bRe;
        const double di = aIm - bIm;
        re[g + c] = dr * wr - di * wi;
        im[g + c] = dr * wi + di * wr;
        re[g] = aRe + bRe;
        im[g] = aIm + bIm;
      }
      // Both new parts are computed from the old pair before either is stored; overwriting wr
      // first would corrupt nextWi.
      const double nextWr = sc * wr - ss * wi;
      const double nextWi = wi * sc + ss * wr;
      wr = nextWr;
      wi = nextWi;
    }
  }
  std::int32_t j = 0;
  // j holds the bit reversal of i, and i > j swaps each pair just once. The loop stops at L - 2
  // because index 2047 maps to itself, and stepping j on from 2047 would bring m down to 0 and
  // never leave the inner loop.
  for (std::int32_t i = 0; i <= L - 2; ++i) {
    if (i > j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
    // Adds one to j with the carry running from the top bit downwards. From j = 0 the sequence is
    // 1024, 512, 1536, the reversals of 1, 2 and 3.
    std::int32_t m = n;
    while (j >= m) {
      j = j - m;
      m = m / 2;
    }
    j = j + m;
  }

  FrameModel out;
  out.magnitudes.resize(n);
  for (std::int32_t k = 0; k < n; ++k) out.magnitudes[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
  double sum = 0.0;
  // Bin 0 is left out of the norm, so a constant offset in the samples does not count through that
  // bin.
  for (std::int32_t k = 1; k < n; ++k) sum = sum + out.magnitudes[k] * out.magnitudes[k];
  out.normSpectrum.assign(n, 0.0);
  if (sum > 0.0) {
    out.energy = std::sqrt(sum);
    for (std::int32_t k = 1; k < n; ++k) out.normSpectrum[k] = out.magnitudes[k] / out.energy;
  }
  out.normSpectrum[0] = out.energy;
  return out;
}

// ------------------------------------------------------------ scoring model

struct ScoreModel {
  std::int32_t voiced = 0;
  double score = 0.0;
  double f0 = 0.0;
  std::int32_t harmonicCount = 0;
  // Both arrays come from the candidate with the highest sum above 0.0001, so they can be filled
  // even when voiced is 0.
  std::vector<double> prominences;
  std::vector<double> harmonicFreqs;
};

// Level of the three bins from `first`: the highest strict local maximum
// above 0.0, else their mean. `peakBin` receives that maximum's bin or -1.
double windowLevelSlowly(const std::vector<double>& s, std::int32_t first, std::int32_t& peakBin) {
  double best = 0.0;
  double sum = 0.0;
  peakBin = -1;
  for (std::int32_t j = first; j <= first + 2; ++j) {
    // Strict comparisons mean a plateau is no peak, and of two equal peaks the earlier one stays.
    // The test reads one bin beyond each end of the window.
    const bool isPeak = s[j] > s[j - 1] && s[j] > s[j + 1] && s[j] > best;
    if (isPeak) {
      best = s[j];
      peakBin = j;
    }
    sum = sum + s[j];
  }
  if (peakBin == -1) return sum / 3.0;
  return best;
}

// Measures three adjoining windows: k-4 to k-2, k-1 to k+1 and k+2 to k+4. It returns the bin of
// the centre peak, or k itself when the centre has none.
double probeSlowly(const std::vector<double>& s, std::int32_t k, double& left, double& centre, double& right) {
  left = 0.0;
  centre = 0.0;
  right = 0.0;
  // The peak tests reach from k - 5 to k + 5, and both must be valid bins.
  if (!(k >= 5 && k + 5 <= n - 1)) return k;
  std::int32_t centrePeak = -1, unused = -1;
  centre = windowLevelSlowly(s, k - 1, centrePeak);
  left = windowLevelSlowly(s, k - 4, unused);
  right = windowLevelSlowly(s, k + 2, unused);
  if (centrePeak == -1) return k;
  return centrePeak;
}

ScoreModel scoreFrameSlowly(const std::vector<double>& spectrum) {
  const double binWidth = 16000.0 / 2048.0;
  const std::int32_t f0Min = 75, f0Max = 555, f0Step = 5;
  // (555 - 75) / 5 gives 96 candidates, from 75 to 550 Hz; 555 itself is not tried.
  const auto count = static_cast<std::int32_t>(static_cast<double>(f0Max - f0Min) / static_cast<double>(f0Step));
  ScoreModel result;
  double bestForArrays = 0.0001;
  const double upper = 4000.0 / binWidth;
  for (std::int32_t i = 0; i < count; ++i) {
    const double c = static_cast<double>(f0Min + i * f0Step) / binWidth;
    // 4000 Hz is bin 512. For 75 Hz, c is 9.6 and 512 / 9.6 truncates to 53, giving 52 harmonics;
    // for 550 Hz it gives 6. At least three harmonics are therefore probed for each candidate.
    const std::int32_t nh = static_cast<std::int32_t>(upper / c) - 1;
    std::vector<double> P, Q;  // prominence and frequency of harmonic j at index j - 1
    double S = 0.0, F = 0.0;
    std::int32_t accepted = 0;
    // A harmonic counts only if its own prominence and that of at least one neighbour are
    // positive. P[j] belongs to harmonic j + 1, so that one must be probed first, and the last
    // harmonic serves only as a neighbour.
    auto judge = [&](std::int32_t j) {
      const bool ownPositive = P[j - 1] > 0.0;
      const bool lowerPositive = j >= 2 && P[j - 2] > 0.0;
      const bool upperPositive = P[j] > 0.0;
      if (ownPositive && (lowerPositive || upperPositive)) {
        S = S + P[j - 1];
        // Each accepted harmonic votes for the fundamental: a third harmonic found in bin 58, at
        // 453.125 Hz, votes for about 151.04 Hz.
        F = F + Q[j - 1] / static_cast<double>(j);
        accepted = accepted + 1;
      }
    };
    for (std::int32_t m = 1; m <= nh; ++m) {
      const std::int32_t k = static_cast<std::int32_t>(std::round(static_cast<double>(m) * c));
      double left, centre, right;
      const double p = probeSlowly(spectrum, k, left, centre, right);
      Q.push_back(static_cast<double>(static_cast<std::int32_t>(p)) * binWidth);
      P.push_back(centre - (left + right));
      if (m == 3) {
        // Leaving here keeps S at 0, so the candidate can win neither comparison below. A
        // prominence of exactly 0.0 does not end the candidate.
        if (P[0] < 0.0 || P[1] < 0.0) break;
        judge(1);
        judge(2);
      }
      if (m > 3) judge(m - 1);
    }
    if (accepted > 0) F = F / static_cast<double>(accepted);
    // On equal sums the first candidate keeps the arrays, while the >= below hands score and f0 to
    // the later one.
    if (S > bestForArrays) {
      bestForArrays = S;
      result.prominences = P;
      result.harmonicFreqs = Q;
    }
    // The bounds apply to the measured first harmonic, not to the candidate: bin 10 is 78.125 Hz
    // and passes, bin 9 is about 70.3 Hz and fails.
    if (S > 0.27 && Q[0] > static_cast<double>(f0Min) && Q[0] < static_cast<double>(f0Max) && S >= result.score) {
      result.voiced = 1;
      result.score = S;
      result.f0 = F;
      result.harmonicCount = nh;
    }
  }
  return result;
}

// ------------------------------------------------------------ comparison

struct Recording {
  const char* name;
  Pcm (*make)();
  std::int32_t frameStep;  // compare every frameStep-th frame start (in hops)
};

class SlowModels : public ::testing::TestWithParam<Recording> {};

TEST_P(SlowModels, AgreeBitForBit) {
  const Recording& r = GetParam();
  const Pcm pcm = r.make();
  ASSERT_GT(pcm.size(), 20000u);
  SadContext ctx{SadConfig{}};
  const auto limit = static_cast<std::int32_t>(pcm.size());
  std::int32_t scored = 0;
  for (std::int32_t start = 0; start + L < limit; start += 128 * r.frameStep) {
    const FrameModel model = measureFrameSlowly(pcm, start);
    // This call must come first in each round, because it fills the magnitudes and the normalised
    // spectrum that the checks and scoreFrame read.
    const double energy = ctx.frameEnergy(pcm, start, limit);
    ASSERT_EQ(bitsOf(energy), bitsOf(model.energy)) << "frame " << start;
    ASSERT_EQ(bitsOf(ctx.fft->magnitudes), bitsOf(model.magnitudes)) << "frame " << start;
    ASSERT_EQ(bitsOf(ctx.fft->normSpectrum), bitsOf(model.normSpectrum)) << "frame " << start;
    if (energy < 5500.0) continue;

    const PitchEstimate e = ctx.pitch->scoreFrame(ctx.fft->normSpectrum);
    const ScoreModel m = scoreFrameSlowly(model.normSpectrum);
    ASSERT_EQ(e.voiced, m.voiced) << "frame " << start;
    ASSERT_EQ(bitsOf(e.score), bitsOf(m.score)) << "frame " << start;
    ASSERT_EQ(bitsOf(e.f0), bitsOf(m.f0)) << "frame " << start;
    ASSERT_EQ(e.harmonicCount, m.harmonicCount) << "frame " << start;
    ASSERT_EQ(bitsOf(e.prominences), bitsOf(m.prominences)) << "frame " << start;
    ASSERT_EQ(bitsOf(e.harmonicFreqs), bitsOf(m.harmonicFreqs)) << "frame " << start;
    ++scored;
  }
  // Fails a run in which nearly all frames were too quiet to reach the scoring comparison.
  EXPECT_GT(scored, 5);
}

Pcm harmonicComplex() {
  Pcm pcm;
  testing::appendHarmonic(pcm, 0.8, 90.0, 310.0, 9000.0);
  testing::appendHarmonic(pcm, 0.6, 480.0, 260.0, 3000.0);
  return pcm;
}

Pcm noise() {
  Pcm pcm;
  testing::appendNoise(pcm, 1.5, 12000.0, 11);
  return pcm;
}

INSTANTIATE_TEST_SUITE_P(Signals, SlowModels,
                         ::testing::Values(Recording{"HarmonicComplex", harmonicComplex, 3},
                                           Recording{"Noise", noise, 7},
                                           Recording{"SpeechExample", readSpeechExample, 5}),
                         [](const auto& info) { return info.param.name; });

TEST(SlowModels, CandidateGridMatches) {
  const PitchAnalyzer pitch{SadConfig{}};
  // Candidates are stored in bins, not Hz: the first is 9.6 and the last 70.4.
  for (std::int32_t i = 0; i < 96; ++i) {
    EXPECT_EQ(bitsOf(pitch.candidates[i]), bitsOf(static_cast<double>(75 + 5 * i) / (16000.0 / 2048.0))) << i;
  }
}

}  // namespace
}  // namespace korvanel
