#include "module/stream_binding.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "module/buffer_view.h"
#include "streaming/speech_stream.h"

namespace py = pybind11;

namespace korvanel {
namespace {

using SegmentTuple = std::tuple<std::int32_t, std::int32_t, double>;

std::vector<SegmentTuple> asTuples(const std::vector<StreamSegment>& segments) {
  std::vector<SegmentTuple> out;
  out.reserve(segments.size());
  for (const StreamSegment& s : segments) out.emplace_back(s.start, s.end, s.level);
  return out;
}

class StreamDetector {
  // (Defined first: the members below deduce their types from them.)
  // Runs work on the stream without the interpreter lock, one thread at a time.
  template <typename Work>
  auto unlocked(Work&& work) {
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> guard(mutex_);
    return work();
  }
  // Short reads: the interpreter lock is released only while waiting for a
  // feed in another thread, so that it can finish.
  template <typename Read>
  auto locked(Read&& read) {
    std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
    if (guard.owns_lock()) return read();
    return unlocked(std::forward<Read>(read));
  }

 public:
  StreamDetector(const SadConfig& config, bool keepTrace) : stream_(config, DetectionPath::Fast, keepTrace) {}

  std::vector<SegmentTuple> feed(const py::buffer& samples) {
    const py::buffer_info info = samples.request();
    const std::span<const std::int16_t> view = sampleView(info);
    return asTuples(unlocked([&] { return stream_.feed(view); }));
  }

  std::vector<SegmentTuple> finish() {
    return asTuples(unlocked([&] { return stream_.finish(); }));
  }

  bool finished() { return locked([&] { return stream_.finished(); }); }
  std::int64_t sampleCount() { return locked([&] { return stream_.sampleCount(); }); }
  std::optional<std::int32_t> tentativeOnset() {
    const std::int32_t onset = locked([&] { return stream_.tentativeOnset(); });
    return onset < 0 ? std::nullopt : std::optional<std::int32_t>(onset);
  }
  Int32Array result() { return locked([&] { return stream_.result(); }); }
  FrameTrace trace() { return locked([&] { return stream_.trace(); }); }
  std::int32_t decisionLag() { return locked([&] { return stream_.decisionLag(); }); }
  std::int32_t emissionLag() { return locked([&] { return stream_.emissionLag(); }); }

 private:
  SpeechStream stream_;
  std::mutex mutex_;
};

}  // namespace

void bindStreamDetector(py::module_& m) {
  py::class_<StreamDetector>(m, "StreamDetector",
                             "The detector on a live stream of 16 kHz mono int16 samples: feed() returns the "
                             "segments (start, end, level) that became final, exactly the whole signal's.")
      .def(py::init<const SadConfig&, bool>(), py::arg("config"), py::arg("keep_trace"))
      .def("feed", &StreamDetector::feed, py::arg("samples"),
           "Takes the next samples (a buffer of int16, read in place); returns the segments that became final.")
      .def("finish", &StreamDetector::finish, "Ends the stream; returns the remaining segments.")
      .def_property_readonly("finished", &StreamDetector::finished)
      .def_property_readonly("sample_count", &StreamDetector::sampleCount)
      .def_property_readonly("tentative_onset", &StreamDetector::tentativeOnset,
                             "Start of the open voiced run's first voiced frame, or None. Tentative.")
      .def_property_readonly("result", &StreamDetector::result, "After finish: do_sad's result.")
      .def_property_readonly("trace", &StreamDetector::trace, "Every decided frame (when keep_trace).")
      .def_property_readonly("decision_lag", &StreamDetector::decisionLag)
      .def_property_readonly("emission_lag", &StreamDetector::emissionLag);
}

}  // namespace korvanel
