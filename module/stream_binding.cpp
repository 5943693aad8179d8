#include "module/stream_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "module/buffer_view.h"
#include "streaming/speech_stream.h"
#include "streaming/stream_group.h"

namespace py = pybind11;

namespace korvanel {
namespace {

using SegmentTuple = std::tuple<std::int32_t, std::int32_t, double>;

template <typename T, typename Value>
py::array_t<T> asArray(const std::vector<Value>& values) {
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// As numpy arrays: a stream hands out a few frames at a time, and lists
// would cost more than the frames.
py::tuple asArrays(const FrameTrace& frames) {
  return py::make_tuple(asArray<std::int32_t>(frames.starts), asArray<double>(frames.energies),
                        asArray<bool>(frames.voiced), asArray<double>(frames.scores), asArray<double>(frames.f0s));
}

std::vector<SegmentTuple> asTuples(const std::vector<StreamSegment>& segments) {
  std::vector<SegmentTuple> out;
  out.reserve(segments.size());
  for (const StreamSegment& s : segments) out.emplace_back(s.start, s.end, s.level);
  return out;
}

// A numpy vector of native int16 whose samples lie in place (aligned, a
// stride of one sample), read through the array's own fields: what its
// buffer export gives, without the export, which (a format string, the
// export's bookkeeping) cost a 20 ms block that decides no frame a third of
// its time. Only to be read while the interpreter lock is held: without an
// export nothing keeps another thread from resizing or freeing the array.
std::optional<std::span<const std::int16_t>> numpySamplesUnderLock(PyObject* object) {
  // numpy arrays themselves (numpy is then loaded, which npy_api needs to
  // be); subclasses and other buffers take the export.
  if (std::strcmp(Py_TYPE(object)->tp_name, "numpy.ndarray") != 0) return std::nullopt;
  using Api = py::detail::npy_api;
  const Api& api = Api::get();
  if (!api.PyArray_Check_(object)) return std::nullopt;
  const auto* array = py::detail::array_proxy(object);
  const auto* descr = py::detail::array_descriptor_proxy(array->descr);
  constexpr int kInPlace = Api::NPY_ARRAY_C_CONTIGUOUS_ | Api::NPY_ARRAY_ALIGNED_;
  constexpr char kForeignOrder = std::endian::native == std::endian::little ? '>' : '<';
  if (array->nd != 1 || (array->flags & kInPlace) != kInPlace || array->strides[0] != 2 ||
      descr->type_num != Api::NPY_SHORT_ || descr->byteorder == kForeignOrder) {
    return std::nullopt;
  }
  return std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(array->data),
                                       static_cast<std::size_t>(array->dimensions[0]));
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
  StreamDetector(const SadConfig& config, bool keepTrace, bool handsOutFrames)
      : stream_(config, DetectionPath::Fast, keepTrace, handsOutFrames) {}

  std::vector<SegmentTuple> feed(const py::buffer& samples) {
    const py::buffer_info info = samples.request();
    const std::span<const std::int16_t> view = sampleView(info);
    return asTuples(feedSamples(view));
  }

  // feed() of a buffer of 16 kHz samples as it is; None, and nothing fed,
  // for anything else (which the caller converts first).
  std::optional<std::vector<SegmentTuple>> feedInPlace(const py::object& samples) {
    // A numpy block is copied in under the interpreter lock, read without
    // its export; most 20 ms blocks decide no frame and are then done. The
    // frames the others decide are decided without the interpreter lock, the
    // detector's still held (no thread waits for it holding the interpreter
    // lock: see locked()).
    const auto view = numpySamplesUnderLock(samples.ptr());
    if (view && view->size() <= SpeechStream::kMaxTake) {
      const std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
      if (guard.owns_lock()) {
        if (!stream_.feedDecidesFrames(view->size())) return asTuples(stream_.feed(*view));
        stream_.take(*view);
        const py::gil_scoped_release release;
        return asTuples(stream_.decide());
      }
    }
    if (!PyObject_CheckBuffer(samples.ptr())) return std::nullopt;
    // The export itself, not a py::buffer_info, which copies it into three
    // allocations of its own: a cost every 20 ms block would pay.
    const BufferExport exported(samples);
    if (!exported.holdsSamplesInPlace()) return std::nullopt;
    return asTuples(feedSamples(exported.samples()));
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
  py::tuple takeFrames() { return asArrays(locked([&] { return stream_.takeFrames(); })); }
  std::int32_t decisionLag() { return locked([&] { return stream_.decisionLag(); }); }
  std::int32_t emissionLag() { return locked([&] { return stream_.emissionLag(); }); }

 private:
  // A feed that decides no frame only stores the samples, a copy far cheaper
  // than handing the interpreter lock to another thread and taking it back;
  // it keeps the lock. The rest run without it.
  std::vector<StreamSegment> feedSamples(std::span<const std::int16_t> view) {
    {
      const std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
      if (guard.owns_lock() && !stream_.feedDecidesFrames(view.size())) return stream_.feed(view);
    }
    return unlocked([&] { return stream_.feed(view); });
  }

  friend class StreamGroupFeed;

  SpeechStream stream_;
  std::mutex mutex_;
};

// One feed of many detectors, each its own block, in one release of the
// interpreter lock (feedGroup: every detector checked before any is fed; one
// that fails while fed ends the call, the segments of those fed before it
// still delivered). The detectors' mutexes are taken in address order (so
// that groups that share detectors never deadlock) and held for the whole
// call: no detector is fed by another thread meanwhile.
class StreamGroupFeed {
 public:
  StreamGroupFeed(const std::vector<StreamDetector*>& detectors, const std::vector<py::object>& blocks)
      : detectors_(detectors) {
    if (detectors.size() != blocks.size()) {
      throw py::value_error("feed_streams takes one block per stream: got " + std::to_string(detectors.size()) +
                            " streams and " + std::to_string(blocks.size()) + " blocks");
    }
    if (std::find(detectors.begin(), detectors.end(), nullptr) != detectors.end()) {
      throw py::type_error("a stream of the group is None");
    }
    byAddress_ = detectors;
    std::sort(byAddress_.begin(), byAddress_.end(), std::less<>());
    if (std::adjacent_find(byAddress_.begin(), byAddress_.end()) != byAddress_.end()) {
      throw py::value_error("a stream appears twice in the group");
    }
    infos_.reserve(blocks.size());
    views_.reserve(blocks.size());
    for (const py::object& block : blocks) {
      if (!PyObject_CheckBuffer(block.ptr())) return;
      infos_.push_back(py::reinterpret_borrow<py::buffer>(block).request());
      if (!holdsSamplesInPlace(infos_.back())) return;
      views_.push_back(sampleView(infos_.back()));
    }
  }

  // Whether every block is a buffer of samples read in place (else nothing can be fed).
  bool blocksInPlace() const { return views_.size() == detectors_.size(); }

  // Appends each fed detector's segments to `out`, in the group's order.
  void run(py::list& out) {
    std::vector<SpeechStream*> streams;
    streams.reserve(detectors_.size());
    for (StreamDetector* detector : detectors_) streams.push_back(&detector->stream_);
    std::vector<std::vector<StreamSegment>> found;
    std::exception_ptr failure;
    {
      const py::gil_scoped_release release;
      std::vector<std::unique_lock<std::mutex>> guards;
      guards.reserve(byAddress_.size());
      for (StreamDetector* detector : byAddress_) guards.emplace_back(detector->mutex_);
      try {
        feedGroup(streams, views_, found);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    for (const std::vector<StreamSegment>& segments : found) out.append(py::cast(asTuples(segments)));
    if (failure) std::rethrow_exception(failure);
  }

 private:
  std::vector<StreamDetector*> detectors_;
  std::vector<StreamDetector*> byAddress_;
  std::vector<py::buffer_info> infos_;  // keep the blocks exported while they are read
  std::vector<std::span<const std::int16_t>> views_;
};

// StreamDetector.feed_in_place as a plain CPython method of one argument:
// pybind11's dispatch (argument loaders, the overload record, a list for
// every result) cost about a microsecond a call, as much as a 20 ms block's
// own work when it completes no batch. A feed that gives no segment returns
// the empty tuple, which Python never allocates.
// The detector of a StreamDetector instance: its own value where the
// instance is of the class itself (pybind11's cast looks the type up by name
// on every call), else, for subclasses, through the cast. An instance made
// by __new__ alone holds no detector.
StreamDetector& detectorOf(PyObject* self) {
  static PyTypeObject* const type = py::detail::get_type_info(typeid(StreamDetector))->type;
  if (Py_TYPE(self) != type) return py::handle(self).cast<StreamDetector&>();
  const py::detail::value_and_holder held = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
  if (!held.holder_constructed()) throw py::type_error("the StreamDetector was never initialised (__init__)");
  return *held.value_ptr<StreamDetector>();
}

PyObject* feedInPlaceMethod(PyObject* self, PyObject* samples) noexcept {
  try {
    StreamDetector& detector = detectorOf(self);
    const std::optional<std::vector<SegmentTuple>> found =
        detector.feedInPlace(py::reinterpret_borrow<py::object>(samples));
    if (!found) return Py_NewRef(Py_None);
    if (found->empty()) return PyTuple_New(0);
    return py::cast(*found).release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

PyMethodDef feedInPlaceDefinition{
    "feed_in_place", feedInPlaceMethod, METH_O,
    "feed() of a one-dimensional contiguous buffer of int16 as it is (the segments that became final, an "
    "empty tuple when none did); None, and nothing fed, for any other object."};

}  // namespace

void bindStreamDetector(py::module_& m) {
  py::class_<StreamDetector> detector(m, "StreamDetector",
                                      "The detector on a live stream of 16 kHz mono int16 samples: feed() returns "
                                      "the segments (start, end, level) that became final, exactly the whole "
                                      "signal's.");
  const auto feedInPlace = py::reinterpret_steal<py::object>(
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(detector.ptr()), &feedInPlaceDefinition));
  if (!feedInPlace) throw py::error_already_set();
  py::setattr(detector, "feed_in_place", feedInPlace);
  detector
      .def(py::init<const SadConfig&, bool, bool>(), py::arg("config"), py::arg("keep_trace"),
           py::arg("live_frames") = false)
      .def("feed", &StreamDetector::feed, py::arg("samples"),
           "Takes the next samples (a buffer of int16, read in place); returns the segments that became final.")
      .def("finish", &StreamDetector::finish, "Ends the stream; returns the remaining segments.")
      .def_property_readonly("finished", &StreamDetector::finished)
      .def_property_readonly("sample_count", &StreamDetector::sampleCount)
      .def_property_readonly("tentative_onset", &StreamDetector::tentativeOnset,
                             "Start of the open voiced run's first voiced frame, or None. Tentative.")
      .def_property_readonly("result", &StreamDetector::result, "After finish: do_sad's result.")
      .def_property_readonly("trace", &StreamDetector::trace, "Every decided frame (when keep_trace).")
      .def("take_frames", &StreamDetector::takeFrames,
           "With live_frames: the decided frames not taken yet, none before the first 16000 samples, as "
           "arrays (starts, energies, voiced, scores, f0s).")
      .def_property_readonly("decision_lag", &StreamDetector::decisionLag)
      .def_property_readonly("emission_lag", &StreamDetector::emissionLag);
  m.def(
      "feed_streams",
      [](const std::vector<StreamDetector*>& detectors, const std::vector<py::object>& blocks, py::list& out) {
        StreamGroupFeed group(detectors, blocks);
        if (!group.blocksInPlace()) return false;
        group.run(out);
        return true;
      },
      py::arg("detectors"), py::arg("blocks"), py::arg("out"),
      "Feeds each detector its block in one release of the interpreter lock, every detector checked first; "
      "appends each fed detector's new segments to out, in order, also when one fails (its error is raised "
      "then, the detectors after it not fed). False, and nothing fed, when a block is not a one-dimensional "
      "contiguous buffer of int16 (to be converted first).");
}

}  // namespace korvanel
