// The growable arrays the subsystems hand each other: samples' spectra,
// tables and per-frame tracks as 64-bit floats, positions and flags as
// signed 32-bit integers.
#pragma once

#include <cstdint>
#include <vector>

namespace korvanel {

using Float64Array = std::vector<double>;
using Int32Array = std::vector<std::int32_t>;

}  // namespace korvanel
