// Detections on a configuration and a context of their own: which
// configurations are accepted, that the shipped one gives runDetection's
// bits, that the fast path equals the plain one for tuned configurations
// too, and that such detections in parallel threads do not meet.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "detection_compare.h"
#include "pipeline/detect_speech.h"
#include "pipeline/do_sad.h"

namespace korvanel {
namespace {

using testing::expectSameSegments;
using testing::expectSameTrace;
using testing::Pcm;

// One row of the rule table. The change is applied to a default SadConfig, so a row states just
// the fields it moves away from the shipped values. The name becomes part of the gtest test name,
// so it must be unique in the table and hold only letters, digits and underscores.
struct RuleCase {
  std::string name;
  std::function<void(SadConfig&)> change;
  std::string refusedField;  // empty: accepted
};

// gtest finds this overload through the argument's namespace and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// The rows lean on the shipped range of 75 to 555 in steps of 5; changing those defaults shifts
// several cases. The candidate count is (f0Max - f0Min) / f0Step rounded down and must lie between
// 1 and 96: f0Max 560 gives 485 / 5 = 97 and is refused, 559 gives 96 and passes, while a step of
// 480 gives one candidate and 481 none. Some rows break two rules at once: f0Max = 75 also leaves
// no candidates, yet f0Max must be the field named.
std::vector<RuleCase> ruleCases() {
  return {
      {"shipped", [](SadConfig&) {}, ""},
      {"tuned", [](SadConfig& c) { c.energyThreshold = 800.0, c.scoreThreshold = 0.4, c.f0Min = 60, c.f0Max = 400; }, ""},
      {"energy_tiny", [](SadConfig& c) { c.energyThreshold = 1e-300; }, ""},
      {"energy_zero", [](SadConfig& c) { c.energyThreshold = 0.0; }, "energyThreshold"},
      {"energy_negative", [](SadConfig& c) { c.energyThreshold = -1.0; }, "energyThreshold"},
      {"energy_nan", [](SadConfig& c) { c.energyThreshold = NAN; }, "energyThreshold"},
      {"energy_infinite", [](SadConfig& c) { c.energyThreshold = INFINITY; }, "energyThreshold"},
      {"score_zero", [](SadConfig& c) { c.scoreThreshold = 0.0; }, ""},
      {"score_negative", [](SadConfig& c) { c.scoreThreshold = -0.01; }, "scoreThreshold"},
      {"score_nan", [](SadConfig& c) { c.scoreThreshold = NAN; }, "scoreThreshold"},
      {"f0_lowest", [](SadConfig& c) { c.f0Min = 1, c.f0Max = 97, c.f0Step = 1; }, ""},
      {"f0_min_zero", [](SadConfig& c) { c.f0Min = 0; }, "f0Min"},
      {"f0_min_at_band_edge", [](SadConfig& c) { c.f0Min = 4000, c.f0Max = 4001; }, "f0Min"},
      {"f0_max_equal_min", [](SadConfig& c) { c.f0Max = 75; }, "f0Max"},
      {"f0_max_past_band_edge", [](SadConfig& c) { c.f0Max = 4001, c.f0Step = 50; }, "f0Max"},
      {"f0_highest", [](SadConfig& c) { c.f0Min = 3900, c.f0Max = 4000, c.f0Step = 2; }, ""},
      {"step_zero", [](SadConfig& c) { c.f0Step = 0; }, "f0Step"},
      {"step_97_candidates", [](SadConfig& c) { c.f0Max = 560; }, "f0Step"},
      {"step_96_candidates", [](SadConfig& c) { c.f0Max = 559; }, ""},
      {"step_wider_than_range", [](SadConfig& c) { c.f0Step = 481; }, "f0Step"},
      {"step_one_candidate", [](SadConfig& c) { c.f0Step = 480; }, ""},
      {"sample_rate", [](SadConfig& c) { c.sampleRate = 8000; }, "sampleRate"},
      {"half_size", [](SadConfig& c) { c.halfSize = 512; }, "halfSize"},
      {"hop", [](SadConfig& c) { c.hop = 160; }, "hop"},
  };
}

class ConfigRuleTest : public ::testing::TestWithParam<RuleCase> {};

// Each row goes through validateConfig and through detectSpeech, so a detection must apply the
// same rules as the direct check. The input is 20000 silent samples, since only acceptance matters
// here.
TEST_P(ConfigRuleTest, AcceptsOrNamesTheField) {
  SadConfig config;
  GetParam().change(config);
  const std::string& field = GetParam().refusedField;
  if (field.empty()) {
    EXPECT_NO_THROW(validateConfig(config));
    EXPECT_NO_THROW(detectSpeech(Pcm(20000, 0), 20000, config));
    return;
  }
  // EXPECT_THROW would discard the exception, whose field and text are both checked below. FAIL
  // returns from the test body, so a wrongly accepted configuration never reaches the detectSpeech
  // check.
  try {
    validateConfig(config);
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    EXPECT_EQ(error.field(), field);
    // rfind with position 0 can match only at the start, so this is a prefix test: the message has
    // to open with the field's name.
    EXPECT_EQ(std::string(error.what()).rfind(field + " must be ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find(", got "), std::string::npos) << error.what();
  }
  EXPECT_THROW(detectSpeech(Pcm(20000, 0), 20000, config), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Rules, ConfigRuleTest, ::testing::ValuesIn(ruleCases()),
                         [](const auto& info) { return info.param.name; });

// The quoted bounds follow from the range 700 - 75 = 625: a step of 6 would give 104 candidates, 7
// gives 89, and 625 is the widest step that still leaves one.
TEST(ConfigRuleTest, MessageStatesTheRange) {
  SadConfig config;
  config.f0Max = 700;
  try {
    validateConfig(config);
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    EXPECT_STREQ(error.what(),
                 "f0Step must be an integer from 7 to 625 for this fundamental range (1 to 96 candidates), got 5");
  }
}

// The limit is one past the 20000 samples, the smallest excess that must be refused.
TEST(ConfiguredDetectionTest, LimitBeyondTheSamplesIsRefused) {
  EXPECT_THROW(detectSpeech(Pcm(20000, 0), 20001, SadConfig{}), std::invalid_argument);
}

class ShippedConfigTest : public ::testing::TestWithParam<testing::SignalCase> {};

// detectSpeech with SadConfig{} is runDetection, on both paths.
TEST_P(ShippedConfigTest, SameAsRunDetection) {
  const Pcm& samples = GetParam().samples;
  const auto limit = static_cast<std::int32_t>(samples.size());
  for (DetectionPath path : {DetectionPath::Plain, DetectionPath::Fast}) {
    // Declared inside the loop so that each path fills traces of its own and nothing carries over
    // from the previous one.
    FrameTrace expectedTrace, trace;
    const SegmentList expected = runDetection(samples, limit, &expectedTrace, path);
    const SegmentList actual = detectSpeech(samples, limit, SadConfig{}, &trace, path);
    expectSameSegments(expected, actual, true);
    expectSameTrace(expectedTrace, trace);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, ShippedConfigTest, ::testing::ValuesIn(testing::drivingSignals()),
                         [](const auto& info) { return info.param.name; });

struct TunedCase {
  std::string name;
  SadConfig config;
};

// Configurations for comparing the two paths, from the 96-candidate maximum (lowest_f0) down to a
// single candidate (one_candidate).
std::vector<TunedCase> tunedConfigs() {
  std::vector<TunedCase> out;
  const auto add = [&out](std::string name, const std::function<void(SadConfig&)>& change) {
    SadConfig config;
    change(config);
    // Throws while the table is being built, so a row that breaks a rule shows up here and not as
    // a failed comparison.
    validateConfig(config);
    out.push_back({std::move(name), config});
  };
  add("low_energy", [](SadConfig& c) { c.energyThreshold = 300.0; });
  add("tiny_energy", [](SadConfig& c) { c.energyThreshold = 1e-9; });
  add("high_energy", [](SadConfig& c) { c.energyThreshold = 60000.0; });
  add("score_zero", [](SadConfig& c) { c.scoreThreshold = 0.0; });
  add("score_strict", [](SadConfig& c) { c.scoreThreshold = 0.6; });
  add("narrow_f0", [](SadConfig& c) { c.f0Min = 100, c.f0Max = 200, c.f0Step = 3; });
  add("odd_step", [](SadConfig& c) { c.f0Min = 61, c.f0Max = 600, c.f0Step = 7; });
  add("lowest_f0", [](SadConfig& c) { c.f0Min = 1, c.f0Max = 97, c.f0Step = 1; });
  add("one_candidate", [](SadConfig& c) { c.f0Min = 140, c.f0Max = 150, c.f0Step = 10; });
  add("few_harmonics", [](SadConfig& c) { c.f0Min = 900, c.f0Max = 4000, c.f0Step = 100; });
  return out;
}

void PrintTo(const TunedCase& c, std::ostream* os) { *os << c.name; }

class TunedConfigTest : public ::testing::TestWithParam<std::tuple<TunedCase, testing::SignalCase>> {};

// Runs for every pairing of a configuration with a signal, so a new row in either table multiplies
// the number of tests.
TEST_P(TunedConfigTest, FastPathEqualsPlainPath) {
  const auto& [tuned, signal] = GetParam();
  const auto limit = static_cast<std::int32_t>(signal.samples.size());
  FrameTrace plainTrace, fastTrace;
  const SegmentList plain = detectSpeech(signal.samples, limit, tuned.config, &plainTrace, DetectionPath::Plain);
  const SegmentList fast = detectSpeech(signal.samples, limit, tuned.config, &fastTrace, DetectionPath::Fast);
  expectSameTrace(plainTrace, fastTrace);
  expectSameSegments(plain, fast, true);
}

INSTANTIATE_TEST_SUITE_P(ConfigsBySignals, TunedConfigTest,
                         ::testing::Combine(::testing::ValuesIn(tunedConfigs()),
                                            ::testing::ValuesIn(testing::drivingSignals())),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// A tuned configuration must change something, or the table above proves little.
TEST(TunedConfigTest, TuningChangesTheResult) {
  // Copied by value because the vector returned by drivingSignals is gone at the end of this
  // statement. The index relies on the second signal containing speech, which the count check
  // below confirms.
  const Pcm samples = testing::drivingSignals()[1].samples;
  const auto limit = static_cast<std::int32_t>(samples.size());
  SadConfig strict;
  strict.energyThreshold = 60000.0;
  EXPECT_GT(detectSpeech(samples, limit, SadConfig{}).count, 0);
  EXPECT_NE(reduceSegments(detectSpeech(samples, limit, SadConfig{})), reduceSegments(detectSpeech(samples, limit, strict)));
}

// Eight threads detecting at once, each on its own configuration and
// context, give what one thread gives.
TEST(ConfiguredDetectionTest, ParallelThreadsMatchSequentialRuns) {
  const auto signals = testing::drivingSignals();
  const auto tuned = tunedConfigs();
  constexpr int kThreads = 8;
  // Both vectors get their full size before any thread starts, so each thread writes its own
  // element and nothing reallocates meanwhile.
  std::vector<SegmentList> sequential(kThreads), parallel(kThreads);
  const auto job = [&](int i) {
    const Pcm& samples = signals[static_cast<std::size_t>(i) % signals.size()].samples;
    // With ten tuned configurations, i % 10 is i itself for 0 to 7: every thread has a different
    // configuration, and the last two rows go unused here.
    return detectSpeech(samples, static_cast<std::int32_t>(samples.size()), tuned[i % tuned.size()].config);
  };
  for (int i = 0; i < kThreads; ++i) sequential[i] = job(i);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop variable moves on while the threads run; the
  // rest is captured by reference and outlives the join. An exception leaving a thread would end
  // the whole test program.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { parallel[i] = job(i); });
  for (auto& t : threads) t.join();
  // Results are compared only after every join, so no element is read while a thread may still be
  // writing it.
  for (int i = 0; i < kThreads; ++i) expectSameSegments(sequential[i], parallel[i], true);
}

}  // namespace
}  // namespace korvanel
