// The korvanel extension module: one function, do_sad, bound with pybind11's
// standard conversions (the samples also straight from an int16 buffer, see
// sample_input.h). pybind11's module macro refuses interpreters other than
// the one the module was built for.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "module/sample_input.h"
#include "pipeline/do_sad.h"

namespace {

std::vector<std::int32_t> doSad(korvanel::SampleInput& input, std::int32_t limit) {
  return korvanel::do_sad(input.samples, limit);
}

}  // namespace

PYBIND11_MODULE(korvanel, m) { m.def("do_sad", &doSad); }
