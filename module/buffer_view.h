// The samples of a Python buffer, viewed in place: any one-dimensional,
// C-contiguous buffer of native signed 16-bit integers (a numpy int16 array,
// array.array('h'), a memoryview of format 'h'). The view is valid while the
// buffer_info that holds the export lives; the exporter cannot resize or free
// the memory meanwhile.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>

#include "module/sample_input.h"

namespace korvanel {

// Whether the buffer is one contiguous run of int16 values, readable in place.
inline bool holdsSamplesInPlace(const pybind11::buffer_info& info) {
  return info.itemsize == 2 && isNativeInt16Format(info.format.c_str()) && info.ndim == 1 && info.strides[0] == 2;
}

// Refuses anything that is not one contiguous run of int16 values.
inline std::span<const std::int16_t> sampleView(const pybind11::buffer_info& info) {
  const bool isInt16 = info.itemsize == 2 && isNativeInt16Format(info.format.c_str());
  if (!isInt16) {
    throw pybind11::type_error("samples must be a buffer of signed 16-bit integers (format 'h'), got format '" +
                               info.format + "' with item size " + std::to_string(info.itemsize));
  }
  if (info.ndim != 1 || info.strides[0] != 2) {
    throw pybind11::value_error("samples must be a one-dimensional contiguous buffer");
  }
  return {static_cast<const std::int16_t*>(info.ptr), static_cast<std::size_t>(info.shape[0])};
}

// A buffer's export for as long as this lives, as the exporter gives it.
class BufferExport {
 public:
  // Throws pybind11::error_already_set when the object refuses the export.
  explicit BufferExport(const pybind11::handle& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      throw pybind11::error_already_set();
    }
  }
  ~BufferExport() { PyBuffer_Release(&view_); }
  BufferExport(const BufferExport&) = delete;
  BufferExport& operator=(const BufferExport&) = delete;

  bool holdsSamplesInPlace() const { return korvanel::holdsSamplesInPlace(view_); }
  // Only where holdsSamplesInPlace().
  std::span<const std::int16_t> samples() const {
    return {static_cast<const std::int16_t*>(view_.buf), static_cast<std::size_t>(view_.shape[0])};
  }

 private:
  Py_buffer view_{};
};

}  // namespace korvanel
