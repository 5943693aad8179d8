// The same answers on every machine: do_sad's results and a digest of every
// frame's measurements on a fixed set of inputs, against a table recorded
// once. The table holds for every CPU and every kernel build (it is checked
// natively and, by scripts/test-arm64.sh, on ARM64 under emulation).
//
// The inputs are built with integer arithmetic and IEEE additions,
// multiplications and divisions only, never with libm's sin or exp, whose
// last bits may differ between C libraries and architectures.
//
// When a deliberate change of the analysis changes the answers, the failure
// message shows each new table row.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/do_sad.h"
#include "tests/cpp/example_recording.h"
#include "tests/cpp/test_signals.h"

namespace korvanel {
namespace {

using testing::appendNoise;
using testing::appendSilence;
using testing::clampSample;
using testing::Pcm;

// A vowel: glottal impulses whose period (in samples) moves linearly from
// periodStart to periodEnd, through three formant resonators (about 700,
// 1220 and 2600 Hz), scaled to `peak` under 40 ms linear edges.
void appendVowel(Pcm& pcm, double seconds, std::int32_t periodStart, std::int32_t periodEnd, double peak) {
  const auto count = static_cast<std::int32_t>(seconds * testing::kRate);
  std::vector<double> x(static_cast<std::size_t>(count), 0.0);
  for (std::int32_t t = 0; t < count;) {
    x[t] = 1.0;
    t += periodStart + (periodEnd - periodStart) * t / count;
  }
  // y[n] = x[n] + a1 y[n-1] - a2 y[n-2]: two poles at radius sqrt(a2).
  constexpr std::array<std::array<double, 2>, 3> kFormants = {{{1.876398, 0.95023}, {1.7506, 0.972885},
                                                               {1.012678, 0.939101}}};
  for (const auto& [a1, a2] : kFormants) {
    double y1 = 0.0, y2 = 0.0;
    for (double& v : x) {
      const double y = v + a1 * y1 - a2 * y2;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  double largest = 0.0;
  for (double v : x) largest = std::max(largest, v < 0.0 ? -v : v);
  const std::int32_t edge = 640;
  for (std::int32_t t = 0; t < count; ++t) {
    const double gain = std::min({1.0, static_cast<double>(t) / edge, static_cast<double>(count - 1 - t) / edge});
    pcm.push_back(clampSample(peak * gain * x[t] / largest));
  }
}

// Three syllables: a rising and a falling low voice close together, then,
// after a pause longer than the merge distance, a higher voice (200-222 Hz).
Pcm syllables(double peak) {
  Pcm pcm;
  appendSilence(pcm, 0.3);
  appendVowel(pcm, 0.5, 125, 140, peak);
  appendSilence(pcm, 0.15);
  appendVowel(pcm, 0.4, 140, 110, peak);
  appendSilence(pcm, 0.6);
  appendVowel(pcm, 0.6, 80, 72, peak);
  appendSilence(pcm, 0.4);
  return pcm;
}

Pcm addNoise(Pcm pcm, double amplitude, std::uint64_t seed) {
  Pcm noise;
  appendNoise(noise, static_cast<double>(pcm.size()) / testing::kRate, amplitude, seed);
  for (std::size_t i = 0; i < pcm.size() && i < noise.size(); ++i) pcm[i] = clampSample(pcm[i] + noise[i]);
  return pcm;
}

struct Input {
  const char* name;
  Pcm (*make)();
};

const Input kInputs[] = {
    {"speech", testing::readSpeechExample},
    {"syllables", [] { return syllables(9000.0); }},
    {"syllables_quiet", [] { return syllables(250.0); }},
    {"syllables_clipped", [] { return syllables(32767.0 * 12); }},
    {"syllables_in_noise", [] { return addNoise(syllables(9000.0), 1500.0, 7); }},
    {"low_voice", [] {
       Pcm pcm;
       appendVowel(pcm, 1.5, 205, 215, 12000.0);  // about 76 Hz, at the bottom of the pitch range
       appendSilence(pcm, 0.2);
       return pcm;
     }},
    {"loud_noise", [] {
       Pcm pcm;
       appendNoise(pcm, 2.5, 20000.0, 3);
       return pcm;
     }},
    {"silence", [] { return Pcm(40000, 0); }},
};

const Input& input(const std::string& name) {
  for (const Input& in : kInputs) {
    if (name == in.name) return in;
  }
  throw std::invalid_argument("no input " + name);
}

// FNV-1a over every frame's start, energy, voiced flag, score and fundamental.
class Digest {
 public:
  void add(std::uint64_t word) {
    for (int byte = 0; byte < 8; ++byte) {
      state_ ^= (word >> (8 * byte)) & 0xFF;
      state_ *= 0x100000001B3ull;
    }
  }
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = 0xCBF29CE484222325ull;
};

std::uint64_t traceDigest(const FrameTrace& trace) {
  Digest digest;
  for (std::size_t i = 0; i < trace.starts.size(); ++i) {
    digest.add(static_cast<std::uint32_t>(trace.starts[i]));
    digest.add(std::bit_cast<std::uint64_t>(trace.energies[i]));
    digest.add(static_cast<std::uint32_t>(trace.voiced[i]));
    digest.add(std::bit_cast<std::uint64_t>(trace.scores[i]));
    digest.add(std::bit_cast<std::uint64_t>(trace.f0s[i]));
  }
  return digest.value();
}

constexpr std::int32_t kWhole = -1;  // the limit that takes every sample

struct Answer {
  const char* input;
  std::int32_t limit;
  Int32Array result;  // do_sad's answer
  std::uint64_t trace;
};

void PrintTo(const Answer& a, std::ostream* os) { *os << a.input << " limit " << a.limit; }

std::string tableRow(const char* name, std::int32_t limit, const Int32Array& result, std::uint64_t trace) {
  std::string row = std::string("{\"") + name + "\", " + (limit == kWhole ? "kWhole" : std::to_string(limit)) + ", {";
  for (std::size_t i = 0; i < result.size(); ++i) row += (i ? ", " : "") + std::to_string(result[i]);
  char digest[32];
  std::snprintf(digest, sizeof digest, "0x%016llX", static_cast<unsigned long long>(trace));
  return row + "}, " + digest + "ull},";
}

// clang-format off
const Answer kAnswers[] = {
    {"speech", kWhole, {24132, 203648, 1909966}, 0x9D96B9D9E8008D7Bull},
    {"speech", 16000, {0}, 0x710C6703F2904E47ull},
    {"speech", 15999, {0}, 0xCBF29CE484222325ull},
    {"speech", 120001, {24132, 111360, 2364818}, 0x67279B2BE5076598ull},
    {"syllables", kWhole, {3140, 40448, 1008816}, 0x4626C8CA6E6C3664ull},
    {"syllables", 30001, {3140, 21248, 1088876}, 0xB9DAD081AD99309Eull},
    {"syllables", 16000, {3140, 12416, 753117}, 0xE0F85C736354D9FAull},
    {"syllables_quiet", kWhole, {3140, 40064, 30749}, 0xA184E05C536DC710ull},
    {"syllables_clipped", kWhole, {3268, 40704, 11896853}, 0x4EA5C764C83C5840ull},
    {"syllables_in_noise", kWhole, {3268, 40380, 1152859}, 0xB9AF60FAE872AC7Eull},
    {"syllables_in_noise", 40000, {3268, 38016, 1187095}, 0x2ECD5E4138AA17B7ull},
    {"low_voice", kWhole, {0, 23680, 1005303}, 0x72E01DDD02C624F0ull},
    {"loud_noise", kWhole, {0}, 0x98D828382452B74Dull},
    {"silence", kWhole, {0}, 0x747B982F0D8E0311ull},
};
// clang-format on

class PlatformAnswers : public ::testing::TestWithParam<Answer> {
 protected:
  Pcm samples_ = input(GetParam().input).make();
  std::int32_t limit_ = GetParam().limit == kWhole ? static_cast<std::int32_t>(samples_.size()) : GetParam().limit;

  std::string row(const Int32Array& result, const FrameTrace& trace) const {
    return tableRow(GetParam().input, GetParam().limit, result, traceDigest(trace));
  }
};

// do_sad, and every frame of the path it takes.
TEST_P(PlatformAnswers, DoSadMatchesTheRecordedTable) {
  ASSERT_LE(limit_, static_cast<std::int32_t>(samples_.size()));
  const Int32Array result = do_sad(samples_, limit_);
  FrameTrace trace;
  runDetection(samples_, limit_, &trace, DetectionPath::Fast);
  EXPECT_EQ(result, GetParam().result) << "new row: " << row(result, trace);
  EXPECT_EQ(traceDigest(trace), GetParam().trace) << "new row: " << row(result, trace);
}

TEST_P(PlatformAnswers, PlainPathMatchesTheRecordedTable) {
  ASSERT_LE(limit_, static_cast<std::int32_t>(samples_.size()));
  FrameTrace trace;
  const Int32Array result = reduceSegments(runDetection(samples_, limit_, &trace, DetectionPath::Plain));
  EXPECT_EQ(result, GetParam().result) << "new row: " << row(result, trace);
  EXPECT_EQ(traceDigest(trace), GetParam().trace) << "new row: " << row(result, trace);
}

INSTANTIATE_TEST_SUITE_P(Table, PlatformAnswers, ::testing::ValuesIn(kAnswers), [](const auto& info) {
  std::string name = std::string(info.param.input) + "_" +
                     (info.param.limit == kWhole ? "whole" : std::to_string(info.param.limit));
  std::replace(name.begin(), name.end(), '-', 'm');
  return name;
});

}  // namespace
}  // namespace korvanel
