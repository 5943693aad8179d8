// korvanel_tools._native: the detector's segment list and per-frame trace for
// Python tools, computed by the same runDetection/reduceSegments calls that
// korvanel.do_sad makes, so the two never disagree.
//
// The samples arrive through the buffer protocol (any C-contiguous buffer of
// signed 16-bit integers, e.g. a numpy int16 array or array.array("h")) and
// are read in place. The module needs no numpy; results are plain lists.
// The interpreter lock stays held: the core's process-wide configuration and
// context rely on calls never overlapping.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "module/sample_input.h"
#include "pipeline/do_sad.h"

namespace py = pybind11;

namespace {

// Views a buffer as 16-bit samples without copying; refuses anything that is
// not one contiguous run of int16 values.
std::span<const std::int16_t> sampleView(const py::buffer_info& info) {
  const bool isInt16 = info.itemsize == 2 && korvanel::isNativeInt16Format(info.format.c_str());
  if (!isInt16) {
    throw py::type_error("samples must be a buffer of signed 16-bit integers (format 'h'), got format '" +
                         info.format + "' with item size " + std::to_string(info.itemsize));
  }
  if (info.ndim != 1 || info.strides[0] != 2) {
    throw py::value_error("samples must be a one-dimensional contiguous buffer");
  }
  return {static_cast<const std::int16_t*>(info.ptr), static_cast<std::size_t>(info.shape[0])};
}

std::pair<korvanel::SegmentList, korvanel::FrameTrace> runDetection(const py::buffer& samples, std::int32_t limit) {
  const py::buffer_info info = samples.request();
  korvanel::FrameTrace trace;
  korvanel::SegmentList segments = korvanel::runDetection(sampleView(info), limit, &trace);
  return {std::move(segments), std::move(trace)};
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "Segment list and per-frame trace of the korvanel detector.";

  // The shipped configuration, so that Python code places frames and times
  // without repeating the detector's constants.
  const korvanel::SadConfig config{};
  m.attr("SAMPLE_RATE") = config.sampleRate;
  m.attr("FRAME_LENGTH") = 2 * config.halfSize;
  m.attr("HOP") = config.hop;

  py::class_<korvanel::SegmentList>(m, "SegmentList", "Speech segments in time order (detector samples).")
      .def_readonly("count", &korvanel::SegmentList::count)
      .def_readonly("starts", &korvanel::SegmentList::starts)
      .def_readonly("ends", &korvanel::SegmentList::ends)
      .def_readonly("levels", &korvanel::SegmentList::levels);

  py::class_<korvanel::FrameTrace>(m, "FrameTrace", "One entry per frame start, every hop samples.")
      .def_readonly("starts", &korvanel::FrameTrace::starts)
      .def_readonly("energies", &korvanel::FrameTrace::energies)
      .def_readonly("voiced", &korvanel::FrameTrace::voiced)
      .def_readonly("scores", &korvanel::FrameTrace::scores)
      .def_readonly("f0s", &korvanel::FrameTrace::f0s);

  m.def("run_detection", &runDetection, py::arg("samples"), py::arg("limit"),
        "Detects speech in samples[0:limit] (16 kHz mono int16); returns (segments, trace).");
  m.def("reduce_segments", &korvanel::reduceSegments, py::arg("segments"),
        "The do_sad result of a segment list: [first start, last end, mean level] or [0].");
}
