// Counting replacement of the global allocation functions, with a countdown
// that fails one chosen allocation.
//
// Linking failing_allocator.cpp into an executable (or into a shared object
// that binds its own symbols and carries its own C++ runtime) routes every
// operator new/delete there through these counters:
//
//   FailingAllocator::armAt(n);   // the nth allocation from now fails
//   try { work(); } catch (const std::bad_alloc&) { ... }
//   FailingAllocator::disarm();
//   // liveBlocks()/liveBytes() equal their values before work() when
//   // work() released everything it built.
//
// Not thread-safe: the tests that use it are single-threaded.
#pragma once

#include <cstdint>

namespace korvanel::testing {

struct FailingAllocator {
  static void armAt(std::int64_t n);  // n >= 1; resets the attempt count
  static void disarm();
  static std::int64_t attempts();     // allocations requested since armAt
  static std::int64_t liveBlocks();   // allocations not yet released
  static std::int64_t liveBytes();    // their requested sizes
};

}  // namespace korvanel::testing
