// SampleInput: the first argument of do_sad as the binding receives it.
//
// Objects that export a one-dimensional, C-contiguous buffer of native 16-bit
// signed integers (a numpy int16 array, array.array('h'), a memoryview of
// format 'h') are read in place through the buffer protocol, with no copy and
// no per-sample Python call; the buffer stays exported, and so cannot be
// resized, until the call returns. Every other object takes pybind11's
// standard sequence conversion (list_caster of std::vector<int16_t>), with its
// acceptance rules and errors unchanged. Both ways give the same samples, so
// the same result; the signature keeps the standard rendering "list[int]".
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace korvanel {

// True for a buffer format of native-order signed 16-bit integers: "h",
// optionally prefixed with '@', '=' or the native byte-order mark.
inline bool isNativeInt16Format(const char* format) {
  if (format == nullptr) return false;
  constexpr char kNativeOrder = std::endian::native == std::endian::little ? '<' : '>';
  if (format[0] == '@' || format[0] == '=' || format[0] == kNativeOrder) ++format;
  return std::strcmp(format, "h") == 0;
}

// Whether an export is one contiguous run of native int16 values, readable
// in place.
inline bool holdsSamplesInPlace(const Py_buffer& view) {
  return view.ndim == 1 && view.itemsize == 2 && isNativeInt16Format(view.format) &&
         (view.strides == nullptr || view.strides[0] == 2) && view.suboffsets == nullptr;
}

struct SampleInput {
  std::span<const std::int16_t> samples;  // into the exported buffer or into converted
  std::vector<std::int16_t> converted;    // filled by the standard conversion
};

}  // namespace korvanel

namespace pybind11::detail {

template <>
struct type_caster<korvanel::SampleInput> {
  using StandardCaster = make_caster<std::vector<std::int16_t>>;

  type_caster() = default;
  type_caster(const type_caster&) = delete;
  type_caster& operator=(const type_caster&) = delete;
  ~type_caster() {
    if (exported_) PyBuffer_Release(&view_);
  }

  bool load(handle src, bool convert) {
    if (loadBuffer(src)) return true;
    StandardCaster standard;
    if (!standard.load(src, convert)) return false;
    value.converted = cast_op<std::vector<std::int16_t>&&>(std::move(standard));
    value.samples = value.converted;
    return true;
  }

  PYBIND11_TYPE_CASTER(korvanel::SampleInput, StandardCaster::name);

 private:
  // Takes the buffer when it is exactly the kind described above; anything
  // else (no buffer, another format or shape, an exporter that refuses)
  // leaves no error set and no view held.
  bool loadBuffer(handle src) {
    if (!PyObject_CheckBuffer(src.ptr())) return false;
    if (PyObject_GetBuffer(src.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();
      return false;
    }
    if (!korvanel::holdsSamplesInPlace(view_)) {
      PyBuffer_Release(&view_);
      return false;
    }
    exported_ = true;
    value.samples = {static_cast<const std::int16_t*>(view_.buf), static_cast<std::size_t>(view_.shape[0])};
    return true;
  }

  Py_buffer view_{};
  bool exported_ = false;
};

}  // namespace pybind11::detail
