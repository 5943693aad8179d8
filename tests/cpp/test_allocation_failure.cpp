// Allocation failure inside one whole detection call.
//
// This executable links the counting replacement of the global allocation
// functions (failing_allocator.h), which can be armed to fail the Nth one.
// For N = 1, 2, ... a detection on a voiced input is run with the Nth
// allocation failing, until a call makes fewer than N allocations and
// succeeds. Every failing call must
// end in std::bad_alloc with exactly as many live allocations and bytes as
// before it; the succeeding call must give the undisturbed result.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "pipeline/do_sad.h"
#include "tests/cpp/failing_allocator.h"
#include "tests/cpp/voiced_signal.h"

namespace korvanel {
namespace {

using Call = std::function<Int32Array(std::span<const std::int16_t>, std::int32_t)>;

struct DetectionCall {
  std::string name;
  Call call;
};

void PrintTo(const DetectionCall& call, std::ostream* os) { *os << call.name; }

Int32Array viaDoSad(std::span<const std::int16_t> samples, std::int32_t limit) { return do_sad(samples, limit); }

Int32Array viaPath(std::span<const std::int16_t> samples, std::int32_t limit, DetectionPath path) {
  FrameTrace trace;
  return reduceSegments(runDetection(samples, limit, &trace, path));
}

// What one call with the Nth allocation failing did.
struct Attempt {
  bool threwBadAlloc = false;
  bool threwOther = false;
  std::int64_t allocationsMade = 0;
  std::int64_t leakedBlocks = 0;
  std::int64_t leakedBytes = 0;
  Int32Array result;
};

Attempt runFailingAt(const Call& call, std::span<const std::int16_t> samples, std::int32_t limit, std::int64_t n) {
  Attempt attempt;
  attempt.result.reserve(3);  // so that storing the result needs no allocation
  const std::int64_t blocksBefore = testing::FailingAllocator::liveBlocks();
  const std::int64_t bytesBefore = testing::FailingAllocator::liveBytes();
  testing::FailingAllocator::armAt(n);
  try {
    const Int32Array result = call(samples, limit);
    attempt.result.assign(result.begin(), result.end());
  } catch (const std::bad_alloc&) {
    attempt.threwBadAlloc = true;
  } catch (...) {
    attempt.threwOther = true;
  }
  attempt.allocationsMade = testing::FailingAllocator::attempts();
  testing::FailingAllocator::disarm();
  attempt.leakedBlocks = testing::FailingAllocator::liveBlocks() - blocksBefore;
  attempt.leakedBytes = testing::FailingAllocator::liveBytes() - bytesBefore;
  return attempt;
}

class AllocationFailureTest : public ::testing::TestWithParam<DetectionCall> {};

TEST_P(AllocationFailureTest, EveryFailingAllocationThrowsAndReleasesEverything) {
  // Two short syllables close enough to merge into one segment, in the
  // shortest input that is analysed at all.
  const testing::SyllableShape shape{.voicedSamples = 2560, .gapSamples = 1280};
  const std::vector<std::int16_t> samples = testing::syllableTrain(2, shape, 1000);
  const std::int32_t limit = testing::sampleCount(samples);
  const Int32Array expected = GetParam().call(samples, limit);
  ASSERT_EQ(expected.size(), 3u) << "the input must be detected as speech";

  std::int64_t n = 1;
  for (;; ++n) {
    const Attempt attempt = runFailingAt(GetParam().call, samples, limit, n);
    ASSERT_FALSE(attempt.threwOther) << "allocation " << n;
    ASSERT_EQ(attempt.leakedBlocks, 0) << "allocation " << n;
    ASSERT_EQ(attempt.leakedBytes, 0) << "allocation " << n;
    if (!attempt.threwBadAlloc) {
      EXPECT_LT(attempt.allocationsMade, n) << "a call reached its failing allocation yet succeeded";
      EXPECT_EQ(attempt.result, expected);
      break;
    }
    ASSERT_EQ(attempt.allocationsMade, n);
  }
  RecordProperty("allocations", static_cast<int>(n - 1));
  std::printf("%s: %lld allocations, each failed once\n", GetParam().name.c_str(), static_cast<long long>(n - 1));
}

INSTANTIATE_TEST_SUITE_P(
    WholeCalls, AllocationFailureTest,
    ::testing::Values(DetectionCall{"do_sad", viaDoSad},
                      DetectionCall{"runDetection_plain_traced",
                                    [](auto s, auto l) { return viaPath(s, l, DetectionPath::Plain); }},
                      DetectionCall{"runDetection_fast_traced",
                                    [](auto s, auto l) { return viaPath(s, l, DetectionPath::Fast); }}),
    [](const ::testing::TestParamInfo<DetectionCall>& info) { return info.param.name; });

}  // namespace
}  // namespace korvanel
