// korvanel_tools._native's cell-decision kernels (decision/): band powers and
// the network's log-odds, on numpy arrays, without the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

namespace korvanel {

void bindDecision(pybind11::module_& m);

}  // namespace korvanel
