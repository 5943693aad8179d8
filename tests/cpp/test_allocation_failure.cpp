// Allocation failure inside one whole detection call.
//
// This executable replaces the global allocation functions with counting
// ones that can be armed to fail the Nth allocation. For N = 1, 2, ... a
// detection on a voiced input is run with the Nth allocation failing, until
// a call makes fewer than N allocations and succeeds. Every failing call must
// end in std::bad_alloc with exactly as many live allocations and bytes as
// before it; the succeeding call must give the undisturbed result.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "pipeline/do_sad.h"
#include "tests/cpp/voiced_signal.h"

namespace {

struct AllocationCounters {
  std::int64_t live = 0;       // allocations not yet released
  std::int64_t liveBytes = 0;  // their requested sizes
  std::int64_t attempts = 0;   // allocations requested since arming
  std::int64_t failAt = 0;     // attempt number that fails; 0: disarmed
};

AllocationCounters counters;

// Every block carries, just before the pointer handed out, the malloc'd base
// and the requested size, so that one release function serves all variants.
struct BlockHeader {
  void* base;
  std::size_t size;
};
constexpr std::size_t kHeaderRoom = 16;
static_assert(sizeof(BlockHeader) <= kHeaderRoom);

// Returns nullptr when the armed countdown fails this allocation or malloc
// does; the throwing variants turn that into std::bad_alloc.
void* allocate(std::size_t size, std::size_t alignment) {
  if (counters.failAt != 0 && ++counters.attempts == counters.failAt) return nullptr;
  if (alignment < kHeaderRoom) alignment = kHeaderRoom;
  void* base = std::malloc(size + alignment + kHeaderRoom);
  if (base == nullptr) return nullptr;
  const auto lowest = reinterpret_cast<std::uintptr_t>(base) + kHeaderRoom;
  const auto user = (lowest + alignment - 1) / alignment * alignment;
  auto* header = reinterpret_cast<BlockHeader*>(user - kHeaderRoom);
  header->base = base;
  header->size = size;
  counters.live += 1;
  counters.liveBytes += static_cast<std::int64_t>(size);
  return reinterpret_cast<void*>(user);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* header = reinterpret_cast<BlockHeader*>(reinterpret_cast<std::uintptr_t>(p) - kHeaderRoom);
  counters.live -= 1;
  counters.liveBytes -= static_cast<std::int64_t>(header->size);
  std::free(header->base);
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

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
  const std::int64_t blocksBefore = counters.live;
  const std::int64_t bytesBefore = counters.liveBytes;
  counters.attempts = 0;
  counters.failAt = n;
  try {
    const Int32Array result = call(samples, limit);
    attempt.result.assign(result.begin(), result.end());
  } catch (const std::bad_alloc&) {
    attempt.threwBadAlloc = true;
  } catch (...) {
    attempt.threwOther = true;
  }
  attempt.allocationsMade = counters.attempts;
  counters.failAt = 0;
  attempt.leakedBlocks = counters.live - blocksBefore;
  attempt.leakedBytes = counters.liveBytes - bytesBefore;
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
