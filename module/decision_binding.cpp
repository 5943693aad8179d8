/*
 * Exposes the decision kernels to Python. Each wrapper takes its arguments as contiguous arrays,
 * allocates the result at its final size, and lets the kernel write straight into that memory with
 * the GIL released. Pointers and sizes are all that is read from the arrays during that time;
 * Python objects are created before it or after it. A std::invalid_argument caught from a kernel
 * goes on as a Python ValueError. The network class differs in keeping its own copy of the weights
 * between calls.
 */
#include "module/decision_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "decision/band_powers.h"
#include "decision/cell_network.h"
#include "decision/cell_windows.h"
#include "decision/seed_runs.h"
#include "decision/vibrato.h"

namespace py = pybind11;

namespace korvanel {
namespace {

// An argument of another element type or layout arrives as a converted copy, even where the
// conversion loses precision; one that already fits is used in place.
template <typename T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The array flattened, a 2-d one row after row. It owns nothing, so the array must outlive the
// span.
template <typename T>
std::span<const T> view(const Array<T>& a) {
  return {a.data(), static_cast<std::size_t>(a.size())};
}

// Values that must outlast the call are taken this way: later changes to the Python array do not
// reach them.
template <typename T>
std::vector<T> copied(const Array<T>& a) {
  const std::span<const T> v = view(a);
  return {v.begin(), v.end()};
}

// Rows of one value a cell: a 2-d array's rows, or a 1-d array as one row.
std::size_t rowsOf(const Array<double>& a, std::size_t count, const char* name) {
  // With count 100, a 3 by 100 array gives 3 rows, while 3 by 90 is refused because 270 is not
  // 300. An array of no dimensions counts as one row of one value.
  const std::size_t rows = a.ndim() == 2 ? static_cast<std::size_t>(a.shape(0)) : 1;
  if (a.ndim() > 2 || static_cast<std::size_t>(a.size()) != rows * count) {
    throw py::value_error(std::string(name) + " must hold one value a cell in each row");
  }
  return rows;
}

Array<double> bandPowers(const Array<std::int16_t>& samples, const Array<double>& window, const Array<double>& cosines,
                         const Array<double>& sines, const Array<std::int64_t>& edges) {
  // Views only: the four arrays stay alive as this function's arguments until the kernel is done.
  const decision::SpectrumTables tables{view(window), view(cosines), view(sines), view(edges)};
  const std::size_t cells = decision::cellCount(static_cast<std::size_t>(samples.size()));
  // Edges enclose the bands, so 5 edges make 4 bands; no edges make none instead of -1.
  const auto bands = static_cast<py::ssize_t>(edges.size() > 0 ? edges.size() - 1 : 0);
  Array<double> out({static_cast<py::ssize_t>(cells), bands});
  const std::span<double> written(out.mutable_data(), static_cast<std::size_t>(out.size()));
  try {
    // Scoped to the try block, so the GIL is held again before the handler runs or the result is
    // returned.
    py::gil_scoped_release release;
    decision::bandPowers(view(samples), tables, written);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
  return out;
}

Array<double> worstCorrelations(const Array<double>& motion) {
  // Made the motion's own size, which is the one thing the kernel checks before it starts.
  Array<double> out(motion.size());
  const std::span<double> written(out.mutable_data(), static_cast<std::size_t>(out.size()));
  // Declared after out and therefore destroyed before it: the GIL is back by the time an exception
  // could drop the array.
  py::gil_scoped_release release;
  decision::worstCorrelations(view(motion), written);
  return out;
}

Array<double> windowEnergies(const Array<std::int16_t>& samples, std::size_t cellSamples, std::size_t windowSamples,
                             std::size_t lead) {
  // Must come before the division that sizes the result.
  if (cellSamples == 0) throw py::value_error("cells of no samples");
  // Rounded up, so a partial last cell still gets a value: 300 samples in cells of 128 give (300 +
  // 127) / 128 = 3.
  Array<double> out(static_cast<py::ssize_t>((static_cast<std::size_t>(samples.size()) + cellSamples - 1) / cellSamples));
  const std::span<double> written(out.mutable_data(), static_cast<std::size_t>(out.size()));
  try {
    py::gil_scoped_release release;
    decision::windowEnergies(view(samples), cellSamples, windowSamples, lead, written);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
  return out;
}

// A 1-d array, or each row of a 2-d one; `before` None takes each row's first value.
Array<double> windowSums(const Array<double>& values, std::size_t lead, std::size_t width,
                         std::optional<double> before) {
  if (width == 0) throw py::value_error("a window of no values");
  if (values.ndim() > 2) throw py::value_error("window sums take one row or rows of values");
  // The result keeps the shape of the input, so rows line up with rows.
  Array<double> out(std::vector<py::ssize_t>(values.shape(), values.shape() + values.ndim()));
  // The last dimension is the row length; an array of no dimensions is one row of one value.
  const std::size_t length = values.ndim() == 0 ? 1 : static_cast<std::size_t>(values.shape(values.ndim() - 1));
  // A length of 0 would divide by zero here. It gives no rows instead, so the loop never asks an
  // empty row for its first value.
  const std::size_t rows = length == 0 ? 0 : static_cast<std::size_t>(values.size()) / length;
  const double* from = values.data();
  double* to = out.mutable_data();
  py::gil_scoped_release release;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const double> row(from + r * length, length);
    // The argument of value_or is evaluated even when before is given, so this line needs a row
    // with at least one value. Each row is summed by itself, with None resolved to that row's own
    // first value.
    decision::windowSums(row, lead, width, before.value_or(row.front()), {to + r * length, length});
  }
  return out;
}

// The flags are counted as one flat sequence, and the result is 1-d whatever their shape.
Array<double> centredCounts(const Array<bool>& flags, std::size_t half) {
  Array<double> out(flags.size());
  // numpy stores a bool in one byte, so the flags can be read in place as bytes. Within this
  // function the name hides the view template above.
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(flags.data()),
                                           static_cast<std::size_t>(flags.size()));
  const std::span<double> written(out.mutable_data(), static_cast<std::size_t>(out.size()));
  py::gil_scoped_release release;
  decision::centredCounts(view, half, written);
  return out;
}

// With seed 0 1 0 0 and runs 1 1 0 1, the previous seeds are -10**9 1 1 1 and the next 1 1 10**9
// 10**9; the previous lies in the same run for cell 1 alone, the next for cells 0 and 1.
py::tuple seedRuns(const Array<bool>& seed, const Array<bool>& runs) {
  // The seed array sets the size of all four results; a runs array of another size is left to the
  // kernel's check, which ends as a ValueError.
  const auto n = static_cast<std::size_t>(seed.size());
  Array<std::int64_t> previous(static_cast<py::ssize_t>(n));
  Array<std::int64_t> following(static_cast<py::ssize_t>(n));
  Array<bool> samePrevious(static_cast<py::ssize_t>(n));
  Array<bool> sameFollowing(static_cast<py::ssize_t>(n));
  const auto flags = [](const Array<bool>& a) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(a.size()));
  };
  // The kernel stores the outcome of a comparison, so each byte written is 0 or 1, as a numpy bool
  // needs.
  const auto written = [](Array<bool>& a) {
    return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(a.mutable_data()), static_cast<std::size_t>(a.size()));
  };
  // The order follows the fields of SeedRuns. The struct is const, yet its spans still write into
  // the arrays.
  const decision::SeedRuns out{{previous.mutable_data(), n}, {following.mutable_data(), n}, written(samePrevious),
                               written(sameFollowing)};
  try {
    py::gil_scoped_release release;
    decision::seedRuns(flags(seed), flags(runs), out);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
  // Building the tuple touches reference counts, so it waits until the GIL is held again.
  return py::make_tuple(previous, following, samePrevious, sameFollowing);
}

Array<double> slidingExtremes(const Array<double>& values, std::size_t window, bool largest) {
  // A window of 0 would otherwise size the result at one more than the number of values.
  if (window == 0) throw py::value_error("a window of no values");
  const auto size = static_cast<std::size_t>(values.size());
  // Five values and a window of 3 give 3 results. Fewer values than the window give an empty
  // array, where the unsigned subtraction would wrap.
  Array<double> out(static_cast<py::ssize_t>(size >= window ? size - window + 1 : 0));
  const std::span<double> written(out.mutable_data(), static_cast<std::size_t>(out.size()));
  py::gil_scoped_release release;
  decision::slidingExtremes(view(values), window, largest, written);
  return out;
}

// The network's weights, held for every call.
class CellNetwork {
 public:
  // The weights are stored flat, row after row; the shapes of the arrays are not kept.
  CellNetwork(const Array<double>& mean, const Array<double>& scale, const Array<double>& hidden,
              const Array<double>& hiddenBias, const Array<double>& output, double outputBias) {
    weights_.mean = copied(mean);
    weights_.scale = copied(scale);
    weights_.hidden = copied(hidden);
    weights_.hiddenBias = copied(hiddenBias);
    weights_.output = copied(output);
    weights_.outputBias = outputBias;
  }

  // Reads the weights without changing them and allocates one result for each cell of since,
  // wanted or not.
  Array<double> logits(const Array<double>& levels, const Array<double>& since, const Array<double>& until,
                       const Array<double>& reach, const Array<double>& flags, const Array<double>& margin,
                       const Array<double>& score, const Array<bool>& wanted) const {
    const decision::CellInputs inputs = inputsOf(levels, since, until, reach, flags, margin, score);
    Array<double> out(static_cast<py::ssize_t>(inputs.count));
    const std::span<double> written(out.mutable_data(), inputs.count);
    // A new array's memory is uninitialised, so this has to precede the kernel: cells it leaves
    // unwritten then read as NaN.
    std::fill(written.begin(), written.end(), std::numeric_limits<double>::quiet_NaN());
    const std::span<const std::uint8_t> flagged(reinterpret_cast<const std::uint8_t*>(wanted.data()),
                                                static_cast<std::size_t>(wanted.size()));
    try {
      py::gil_scoped_release release;
      decision::cellLogits(inputs, weights_, flagged, written);
    } catch (const std::invalid_argument& error) {
      throw py::value_error(error.what());
    }
    return out;
  }

  // Static because the features depend on the inputs alone, so they can be had without any
  // weights.
  static Array<double> featureRows(const Array<double>& levels, const Array<double>& since, const Array<double>& until,
                                   const Array<double>& reach, const Array<double>& flags, const Array<double>& margin,
                                   const Array<double>& score, std::size_t first, std::size_t cells) {
    const decision::CellInputs inputs = inputsOf(levels, since, until, reach, flags, margin, score);
    // The height of the result follows from how many rows levels and flags hold, so inputsOf has
    // to run first.
    const std::size_t features = decision::featureCount(inputs.levelRows, inputs.flagRows);
    Array<double> out({static_cast<py::ssize_t>(features), static_cast<py::ssize_t>(cells)});
    const std::span<double> written(out.mutable_data(), static_cast<std::size_t>(out.size()));
    try {
      py::gil_scoped_release release;
      decision::featureRows(inputs, first, cells, written);
    } catch (const std::invalid_argument& error) {
      throw py::value_error(error.what());
    }
    return out;
  }

 private:
  // Gathers views, not copies: the result is good only while the caller's arrays live. It can
  // throw a ValueError, so both callers use it before releasing the GIL.
  static decision::CellInputs inputsOf(const Array<double>& levels, const Array<double>& since,
                                       const Array<double>& until, const Array<double>& reach,
                                       const Array<double>& flags, const Array<double>& margin,
                                       const Array<double>& score) {
    decision::CellInputs in;
    // The length of since defines the number of cells, and must be set before the rows of levels
    // and flags are measured against it.
    in.count = static_cast<std::size_t>(since.size());
    in.levelRows = rowsOf(levels, in.count, "levels");
    in.flagRows = rowsOf(flags, in.count, "flags");
    in.levels = view(levels);
    in.since = view(since);
    in.until = view(until);
    in.reach = view(reach);
    in.flags = view(flags);
    in.margin = view(margin);
    in.score = view(score);
    return in;
  }

  // Filled in the constructor and only read afterwards, which lets logits use it with the GIL
  // released.
  decision::NetworkWeights weights_;
};

}  // namespace

// The py::arg names are the keywords Python callers may use, and they follow the order of the C++
// parameters; renaming or reordering them changes the Python interface.
void bindDecision(py::module_& m) {
  m.def("band_powers", &bandPowers, py::arg("samples"), py::arg("window"), py::arg("cosines"), py::arg("sines"),
        py::arg("edges"),
        "Each 128-sample cell's power in each band (one row a cell), by the stated radix-2 DFT of "
        "decision/band_powers.h with the given window and twiddles.");
  m.def("window_energies", &windowEnergies, py::arg("samples"), py::arg("cell_samples"), py::arg("window_samples"),
        py::arg("lead"),
        "For each cell: the sum of the squared samples of its window, which starts `lead` samples before "
        "the cell (those inside the signal; exact whole numbers).");
  // Leaving before out means 0.0; the row's first value is used only when None is passed
  // explicitly.
  m.def("window_sums", &windowSums, py::arg("values"), py::arg("lead"), py::arg("width"), py::arg("before") = 0.0,
        "For each value (of each row): the sum of the `width` values from `lead` before it, added from the "
        "earliest (those before the first taken as `before`, or with None as the row's first value, those "
        "after the last as 0).");
  m.def("centred_counts", &centredCounts, py::arg("flags"), py::arg("half"),
        "For each flag: how many of it and its `half` neighbours each side (those that exist) are set.");
  m.def("seed_runs", &seedRuns, py::arg("seed"), py::arg("runs"),
        "For each cell: the previous seed and the next (-10**9 and 10**9 where none), and whether each lies "
        "in the cell's own run of `runs` (decision/seed_runs.h).");
  m.def("sliding_extremes", &slidingExtremes, py::arg("values"), py::arg("window"), py::arg("largest"),
        "The smallest (largest) of every `window` values in a row.");
  m.def("worst_correlations", &worstCorrelations, py::arg("motion"),
        "Each cell's lowest autocorrelation of the pitch movement over a vibrato's half periods "
        "(decision/vibrato.h), +inf where its windows do not fit.");
  py::class_<CellNetwork>(m, "CellNetwork", "The cell network's weights, for its log-odds from the cells' inputs.")
      .def(py::init<const Array<double>&, const Array<double>&, const Array<double>&, const Array<double>&,
                    const Array<double>&, double>(),
           py::arg("mean"), py::arg("scale"), py::arg("hidden"), py::arg("hidden_bias"), py::arg("output"),
           py::arg("output_bias"))
      .def("logits", &CellNetwork::logits, py::arg("levels"), py::arg("since"), py::arg("until"), py::arg("reach"),
           py::arg("flags"), py::arg("margin"), py::arg("score"), py::arg("wanted"),
           "The log-odds of the wanted cells (NaN at the others).")
      .def_static("feature_rows", &CellNetwork::featureRows, py::arg("levels"), py::arg("since"), py::arg("until"),
                  py::arg("reach"), py::arg("flags"), py::arg("margin"), py::arg("score"), py::arg("first"),
                  py::arg("cells"), "The feature rows of cells [first, first + cells), one row a feature.");
}

}  // namespace korvanel
