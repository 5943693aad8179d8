/*
 * Replaces the global operator new and delete so that tests can count live blocks and bytes and
 * make a chosen allocation fail. The new variants go through allocate, which puts a header before
 * the block, and the delete variants go through release, which reads that header back. Both update
 * one shared set of plain counters without a lock, so the figures are meaningful only while a
 * single thread allocates.
 */
#include "tests/cpp/failing_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace korvanel::testing {
namespace {

struct Counters {
  std::int64_t live = 0;
  std::int64_t liveBytes = 0;
  std::int64_t attempts = 0;
  std::int64_t failAt = 0;  // 0: disarmed
};

// Constant-initialised, so it is ready for allocations made while other static objects are being
// constructed.
Counters counters;

// Every block carries, just before the pointer handed out, the malloc'd base
// and the requested size, so that one release function serves all variants.
struct BlockHeader {
  // Kept because aligning moves the user pointer away from what malloc returned, and free needs
  // the original.
  void* base;
  std::size_t size;
};
// Also the smallest alignment given out, which keeps the header itself aligned.
constexpr std::size_t kHeaderRoom = 16;
static_assert(sizeof(BlockHeader) <= kHeaderRoom);

}  // namespace

// Counts from the next allocation: armAt(1) fails the very next one. Passing 0 disarms. A large n
// that is never reached just counts attempts.
void FailingAllocator::armAt(std::int64_t n) {
  counters.attempts = 0;
  counters.failAt = n;
}
// Leaves the attempt count readable until the next armAt.
void FailingAllocator::disarm() { counters.failAt = 0; }
std::int64_t FailingAllocator::attempts() { return counters.attempts; }
std::int64_t FailingAllocator::liveBlocks() { return counters.live; }
std::int64_t FailingAllocator::liveBytes() { return counters.liveBytes; }

namespace {

// nullptr when the armed countdown fails this allocation or malloc does; the
// throwing variants turn that into std::bad_alloc.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
  // Attempts are counted only while armed. The count passes failAt once, so later allocations
  // succeed even without disarm().
  if (counters.failAt != 0 && ++counters.attempts == counters.failAt) return nullptr;
  if (alignment < kHeaderRoom) alignment = kHeaderRoom;
  // The extra room covers the header and the worst-case shift for alignment, and makes even a
  // request of size 0 return a distinct block.
  void* base = std::malloc(size + alignment + kHeaderRoom);
  if (base == nullptr) return nullptr;
  const auto lowest = reinterpret_cast<std::uintptr_t>(base) + kHeaderRoom;
  // Rounds up to a multiple of the alignment. With base 1040 and alignment 64, lowest is 1056,
  // user becomes 1088 and the header sits at 1072.
  const auto user = (lowest + alignment - 1) / alignment * alignment;
  auto* header = reinterpret_cast<BlockHeader*>(user - kHeaderRoom);
  header->base = base;
  header->size = size;
  // Reached only on success, so a failed allocation leaves the live figures unchanged.
  counters.live += 1;
  counters.liveBytes += static_cast<std::int64_t>(size);
  return reinterpret_cast<void*>(user);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The pointer must come from allocate, since the header is read from the 16 bytes before it.
void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* header = reinterpret_cast<BlockHeader*>(reinterpret_cast<std::uintptr_t>(p) - kHeaderRoom);
  counters.live -= 1;
  counters.liveBytes -= static_cast<std::int64_t>(header->size);
  std::free(header->base);
}

std::size_t alignmentOf(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace
}  // namespace korvanel::testing

using korvanel::testing::allocate;
using korvanel::testing::allocateOrThrow;
using korvanel::testing::alignmentOf;
using korvanel::testing::release;

// An alignment of 0 is raised to 16 in allocate.
void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, alignmentOf(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateOrThrow(size, alignmentOf(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, alignmentOf(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, alignmentOf(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size passed in is ignored, because the header already holds the requested one.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
// The language calls these nothrow forms when a constructor throws inside a nothrow new
// expression.
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
