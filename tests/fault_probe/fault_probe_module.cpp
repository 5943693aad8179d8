// korvanel_fault_probe: a test-only extension module that runs the detector
// behind the same argument and result conversions as `korvanel.do_sad`, with
// a chosen allocation of the detection failing, so that a test can see the
// failure reach Python. It carries its own copy of the core and of the C++
// runtime and binds its allocation functions to itself (see CMakeLists.txt),
// so the countdown sees every allocation the call makes and nothing else in
// the process is affected.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "pipeline/do_sad.h"
#include "tests/cpp/failing_allocator.h"

namespace {

using korvanel::testing::FailingAllocator;

// Keeps the countdown armed for exactly one scope, however it is left.
class ArmedScope {
 public:
  explicit ArmedScope(std::int64_t n) { FailingAllocator::armAt(n); }
  ~ArmedScope() { FailingAllocator::disarm(); }
  ArmedScope(const ArmedScope&) = delete;
  ArmedScope& operator=(const ArmedScope&) = delete;
};

// do_sad with the nth allocation after the arguments' conversion failing.
std::vector<std::int32_t> doSadFailingAt(std::vector<std::int16_t>& samples, std::int32_t limit, std::int64_t n) {
  if (n < 1) throw pybind11::value_error("the failing allocation is counted from 1");
  std::vector<std::int32_t> result;
  result.reserve(3);
  {
    ArmedScope armed(n);
    const std::vector<std::int32_t> r = korvanel::do_sad(samples, limit);
    result.assign(r.begin(), r.end());
  }
  return result;
}

// Allocations of one undisturbed do_sad call, from its start to its return.
std::int64_t allocationsOfDoSad(std::vector<std::int16_t>& samples, std::int32_t limit) {
  ArmedScope armed(INT64_MAX);
  korvanel::do_sad(samples, limit);
  return FailingAllocator::attempts();
}

}  // namespace

PYBIND11_MODULE(korvanel_fault_probe, m) {
  m.def("do_sad_failing_at", &doSadFailingAt);
  m.def("allocations_of_do_sad", &allocationsOfDoSad);
  m.def("live_blocks", &FailingAllocator::liveBlocks);
  m.def("live_bytes", &FailingAllocator::liveBytes);
}
