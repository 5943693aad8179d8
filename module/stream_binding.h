// _native.StreamDetector: SpeechStream for Python.
//
// feed and finish release the interpreter lock while the stream works (a
// feed that decides no frame, only a copy of its samples, keeps it); the
// samples are read in place from the caller's buffer (see buffer_view.h),
// which stays exported until the call returns. A mutex keeps calls from
// two threads on one detector apart (they take turns); detectors in
// different threads never meet. feed_streams feeds many detectors in one
// release of the lock, for a thread that serves hundreds of streams.
#pragma once

#include <pybind11/pybind11.h>

namespace korvanel {

void bindStreamDetector(pybind11::module_& m);

}  // namespace korvanel
