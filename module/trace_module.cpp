// korvanel_tools._native: the detector's segment list and per-frame trace for
// Python tools, computed by the same core calls as korvanel.do_sad, so the
// two never disagree.
//
// The samples arrive through the buffer protocol (any C-contiguous buffer of
// signed 16-bit integers, e.g. a numpy int16 array or array.array("h")) and
// are read in place. The module needs no numpy; results are plain lists.
// run_detection is do_sad's own path and keeps the interpreter lock (the
// core's process-wide configuration and context rely on calls never
// overlapping). detect runs on a configuration and a context of its own and
// releases the lock while it analyses; the buffer stays exported, so it
// cannot be resized or freed, until the call returns.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "module/buffer_view.h"
#include "module/decision_binding.h"
#include "module/stream_binding.h"
#include "pipeline/detect_speech.h"
#include "pipeline/do_sad.h"

namespace py = pybind11;
using korvanel::sampleView;

namespace {

// f0Min -> f0_min: the core's field names as Python spells them.
std::string pythonName(const std::string& field) {
  std::string out;
  for (const char c : field) {
    if (std::isupper(static_cast<unsigned char>(c)) != 0) {
      out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// A Python int as a 32-bit field, saturated: a value outside the 32-bit range
// lies outside every field's allowed range too, so validateConfig refuses it
// as it stands for the value.
std::int32_t saturated(const py::int_& value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0) return overflow > 0 ? INT32_MAX : INT32_MIN;
  return static_cast<std::int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// The configuration from Python values, checked by the core's rules; a
// refusal names the value as Python gave it.
korvanel::SadConfig analysisConfig(double energyThreshold, double scoreThreshold, const py::int_& f0Min,
                                   const py::int_& f0Max, const py::int_& f0Step) {
  korvanel::SadConfig config;
  config.energyThreshold = energyThreshold;
  config.scoreThreshold = scoreThreshold;
  config.f0Min = saturated(f0Min);
  config.f0Max = saturated(f0Max);
  config.f0Step = saturated(f0Step);
  try {
    korvanel::validateConfig(config);
  } catch (const korvanel::ConfigError& error) {
    const std::pair<const char*, py::object> given[] = {{"energyThreshold", py::float_(energyThreshold)},
                                                        {"scoreThreshold", py::float_(scoreThreshold)},
                                                        {"f0Min", f0Min},
                                                        {"f0Max", f0Max},
                                                        {"f0Step", f0Step}};
    for (const auto& [field, value] : given) {
      if (error.field() == field) throw korvanel::ConfigError(field, error.requirement(), py::repr(value));
    }
    throw;
  }
  return config;
}

std::pair<korvanel::SegmentList, korvanel::FrameTrace> runDetection(const py::buffer& samples, std::int32_t limit) {
  const py::buffer_info info = samples.request();
  korvanel::FrameTrace trace;
  korvanel::SegmentList segments = korvanel::runDetection(sampleView(info), limit, &trace);
  return {std::move(segments), std::move(trace)};
}

// The owned-context detection, without the interpreter lock.
// The trace is empty unless keepTrace.
std::pair<korvanel::SegmentList, korvanel::FrameTrace> detect(const py::buffer& samples, std::int32_t limit,
                                                              const korvanel::SadConfig& config, bool keepTrace) {
  const py::buffer_info info = samples.request();
  const std::span<const std::int16_t> view = sampleView(info);
  const korvanel::SadConfig ownConfig = config;
  korvanel::SegmentList segments;
  korvanel::FrameTrace trace;
  {
    py::gil_scoped_release release;
    segments = korvanel::detectSpeech(view, limit, ownConfig, keepTrace ? &trace : nullptr);
  }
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

  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const korvanel::ConfigError& error) {
      const std::string message =
          pythonName(error.field()) + " must be " + error.requirement() + ", got " + error.value();
      PyErr_SetString(PyExc_ValueError, message.c_str());
    }
  });

  py::class_<korvanel::SadConfig>(m, "AnalysisConfig",
                                  "The detector's analysis configuration, checked on construction (ValueError "
                                  "naming the field and its allowed range). The defaults are do_sad's.")
      .def(py::init(&analysisConfig), py::kw_only(), py::arg("energy_threshold") = config.energyThreshold,
           py::arg("score_threshold") = config.scoreThreshold, py::arg("f0_min") = py::int_(config.f0Min),
           py::arg("f0_max") = py::int_(config.f0Max), py::arg("f0_step") = py::int_(config.f0Step))
      .def_readonly("energy_threshold", &korvanel::SadConfig::energyThreshold)
      .def_readonly("score_threshold", &korvanel::SadConfig::scoreThreshold)
      .def_readonly("f0_min", &korvanel::SadConfig::f0Min)
      .def_readonly("f0_max", &korvanel::SadConfig::f0Max)
      .def_readonly("f0_step", &korvanel::SadConfig::f0Step)
      .def_readonly("sample_rate", &korvanel::SadConfig::sampleRate)
      .def_readonly("half_size", &korvanel::SadConfig::halfSize)
      .def_readonly("hop", &korvanel::SadConfig::hop);

  m.def("detect", &detect, py::arg("samples"), py::arg("limit"), py::arg("config"), py::arg("keep_trace"),
        "Detects speech in samples[0:limit] (16 kHz mono int16) with the given AnalysisConfig, without "
        "holding the interpreter lock; returns (segments, trace), the trace empty unless keep_trace.");
  korvanel::bindStreamDetector(m);
  korvanel::bindDecision(m);

  m.def("run_detection", &runDetection, py::arg("samples"), py::arg("limit"),
        "Detects speech in samples[0:limit] (16 kHz mono int16); returns (segments, trace).");
  m.def("reduce_segments", &korvanel::reduceSegments, py::arg("segments"),
        "The do_sad result of a segment list: [first start, last end, mean level] or [0].");
}
