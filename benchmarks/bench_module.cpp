// korvanel_bench: a benchmark-only companion of the korvanel module, built
// from the same core (never installed; see benchmarks/run_benchmarks.py).
// It lets the benchmark run either detection path, cap the instruction set
// of the fast path's kernels, and time the stages of one detection:
//
//   detect(samples, limit, "plain" | "fast") -> do_sad's result
//   set_kernel_isa("baseline" | "avx2" | "avx512" | "neon"); kernel_isa() -> str
//   available_kernel_isas() -> [str]  (baseline first)
//   stage_seconds(samples, limit, path) -> {front_end, scoring, total, frames, scored}
//   peak_operations(isa) -> additions and multiplications per second at the build's front-end width
//   square_root_rate(isa) -> square roots per second at that width (one per bin and frame)
//
// Samples are taken as korvanel.do_sad takes them (int16 buffers in place).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "module/sample_input.h"
#include "pipeline/do_sad.h"
#include "pipeline/sad_context.h"
#include "pitch/harmonic_grid.h"
#include "segmentation/run_positions.h"
#include "spectral/batch_spectra.h"
#include "simd/kernel_isa.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
namespace py = pybind11;

korvanel::DetectionPath pathNamed(const std::string& name) {
  if (name == "plain") return korvanel::DetectionPath::Plain;
  if (name == "fast") return korvanel::DetectionPath::Fast;
  throw std::invalid_argument("path must be 'plain' or 'fast', got '" + name + "'");
}

std::vector<std::int32_t> detect(korvanel::SampleInput& input, std::int32_t limit, const std::string& path) {
  return korvanel::reduceSegments(korvanel::runDetection(input.samples, limit, nullptr, pathNamed(path)));
}

// The build set_kernel_isa forced, until the next call.
std::optional<korvanel::ScopedKernelIsa>& forcedKernel() {
  static std::optional<korvanel::ScopedKernelIsa> forced;
  return forced;
}

void setKernelIsa(const std::string& name) {
  const korvanel::KernelIsa isa = korvanel::requireKernelIsa(name);
  forcedKernel().reset();
  forcedKernel().emplace(isa);
}

std::string kernelIsa() { return std::string(korvanel::kernelIsaName(korvanel::activeKernelIsa())); }

std::vector<std::string> availableKernelIsas() {
  std::vector<std::string> names;
  for (const korvanel::KernelIsa isa : korvanel::availableKernelIsas()) names.emplace_back(korvanel::kernelIsaName(isa));
  return names;
}

// Sustained additions and multiplications per second (no FMA, as the
// kernels use none outside exact division) on vectors of the width the
// named build's front end works with: twelve independent chains, alternately
// multiplied and added, so that neither latency nor registers limit them.
// The front end's arithmetic bound is its operation count over this rate.
#define KORVANEL_THROUGHPUT_PROBE(name, W, attributes)                                          \
  attributes double name(long rounds) {                                                         \
    typedef double V __attribute__((vector_size((W) * sizeof(double))));                       \
    V a[12];                                                                                    \
    for (int i = 0; i < 12; ++i) a[i] = V{} + (1.0 + i * 1e-3);                               \
    const V scale = V{} + 0.999999999, step = V{} + 1e-9;                                   \
    const auto start = Clock::now();                                                            \
    for (long k = 0; k < rounds; ++k) {                                                         \
      _Pragma("GCC unroll 12") for (int i = 0; i < 12; i += 2) {                                \
        a[i] = a[i] * scale;                                                                    \
        a[i + 1] = a[i + 1] + step;                                                             \
      }                                                                                         \
    }                                                                                           \
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();         \
    V sum = a[0];                                                                               \
    for (int i = 1; i < 12; ++i) sum = sum + a[i];                                              \
    if (sum[0] == 0.5) throw std::logic_error("unexpected sum");                                \
    return 12.0 * static_cast<double>(rounds) * (W) / seconds;                                  \
  }

KORVANEL_THROUGHPUT_PROBE(throughputOfTwo, 2, )
#if defined(__x86_64__)
KORVANEL_THROUGHPUT_PROBE(throughputOfFour, 4, __attribute__((target("avx2"))))
KORVANEL_THROUGHPUT_PROBE(throughputOfEight, 8, __attribute__((target("avx512f"))))
#endif
#undef KORVANEL_THROUGHPUT_PROBE

// Square roots per second on vectors of the build's front-end width: eight
// independent roots a round, each added into a sum of its own, so that only
// the square-root unit, which takes one vector at a time, limits them. The
// front end takes one root per bin and frame, halfSize a frame, and the
// unit is busy that long whatever else runs beside it.
#define KORVANEL_ROOT_PROBE(name, W, V, attributes, set1, root, add, first)                    \
  attributes double name(long rounds) {                                                         \
    V x[8], sum[8];                                                                             \
    for (int i = 0; i < 8; ++i) {                                                               \
      x[i] = set1(2.0 + i);                                                                     \
      sum[i] = set1(0.0);                                                                       \
    }                                                                                           \
    const auto start = Clock::now();                                                            \
    for (long k = 0; k < rounds; ++k) {                                                         \
      _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) sum[i] = add(sum[i], root(x[i]));     \
      __asm__ volatile("" : "+x"(x[0]), "+x"(x[1]), "+x"(x[2]), "+x"(x[3]));                    \
    }                                                                                           \
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();         \
    double total = 0.0;                                                                         \
    for (int i = 0; i < 8; ++i) total += first(sum[i]);                                         \
    if (total == 0.5) throw std::logic_error("unexpected sum");                                 \
    return 8.0 * static_cast<double>(rounds) * (W) / seconds;                                   \
  }

#if defined(__x86_64__)
KORVANEL_ROOT_PROBE(rootsOfTwo, 2, __m128d, , _mm_set1_pd, _mm_sqrt_pd, _mm_add_pd, _mm_cvtsd_f64)
KORVANEL_ROOT_PROBE(rootsOfFour, 4, __m256d, __attribute__((target("avx2"))), _mm256_set1_pd, _mm256_sqrt_pd,
                    _mm256_add_pd, _mm256_cvtsd_f64)
// The masked form: GCC 12 warns of the undefined source that _mm512_sqrt_pd passes.
__attribute__((target("avx512f"))) inline __m512d rootsOfAll(__m512d x) { return _mm512_mask_sqrt_pd(x, 0xFF, x); }
KORVANEL_ROOT_PROBE(rootsOfEight, 8, __m512d, __attribute__((target("avx512f"))), _mm512_set1_pd, rootsOfAll,
                    _mm512_add_pd, _mm512_cvtsd_f64)
#else
// One root at a time where no vector probe is written.
double rootsOfTwo(long rounds) {
  double sum = 0.0;
  const auto start = Clock::now();
  for (long k = 0; k < 8 * rounds; ++k) sum += std::sqrt(2.0 + static_cast<double>(k & 7));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (sum == 0.5) throw std::logic_error("unexpected sum");
  return 8.0 * static_cast<double>(rounds) / seconds;
}
#endif
#undef KORVANEL_ROOT_PROBE

// The probe for the named build's front-end width (baseline and NEON two
// lanes, AVX2 four, AVX-512 eight), best of five runs of the given rounds.
using Probe = double (*)(long);
double bestRate(const std::string& name, Probe two, [[maybe_unused]] Probe four, [[maybe_unused]] Probe eight,
                long rounds) {
  Probe probe = two;
  switch (korvanel::requireKernelIsa(name)) {
#if defined(__x86_64__)
    case korvanel::KernelIsa::Avx2: probe = four; break;
    case korvanel::KernelIsa::Avx512: probe = eight; break;
#endif
    default: break;
  }
  double best = 0.0;
  for (int run = 0; run < 5; ++run) best = std::max(best, probe(rounds));
  return best;
}

#if defined(__x86_64__)
double peakOperations(const std::string& name) {
  return bestRate(name, throughputOfTwo, throughputOfFour, throughputOfEight, 10'000'000);
}
double squareRootRate(const std::string& name) {
  return bestRate(name, rootsOfTwo, rootsOfFour, rootsOfEight, 2'000'000);
}
#else
double peakOperations(const std::string& name) { return bestRate(name, throughputOfTwo, nullptr, nullptr, 10'000'000); }
double squareRootRate(const std::string& name) { return bestRate(name, rootsOfTwo, nullptr, nullptr, 2'000'000); }
#endif

struct StageTimes {
  double frontEnd = 0.0;
  double scoring = 0.0;
  std::int32_t frames = 0;
  std::int32_t scored = 0;
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The front end and the scoring of every frame, timed apart, as the driver
// would run them (the segmentation's share is the rest of a full detection).
StageTimes timeStages(std::span<const std::int16_t> samples, std::int32_t limit, korvanel::DetectionPath path) {
  korvanel::SadContext context{korvanel::SadConfig{}};
  korvanel::BatchSpectra spectra(*context.fft, context.hop);
  korvanel::HarmonicGrid grid(*context.pitch);
  const auto [lo, hi] = grid.binsRead();
  spectra.restrictNormalisedBins(lo, hi);
  StageTimes times;
  times.frames = korvanel::frameStartCount(limit, context.hop);
  double sink = 0.0;
  for (std::int32_t i = 0; i < times.frames; ++i) {
    const std::int32_t b = i * context.hop;
    auto start = Clock::now();
    double energy = 0.0;
    const double* spectrum = nullptr;
    if (path == korvanel::DetectionPath::Plain) {
      energy = context.frameEnergy(samples, b, limit);
      spectrum = context.fft->normSpectrum.data();
    } else {
      if (i % korvanel::kBatchLanes == 0) spectra.measure(samples, b, limit);
      energy = spectra.energy(i % korvanel::kBatchLanes);
      if (energy >= context.energyThreshold) spectrum = spectra.normSpectrum(i % korvanel::kBatchLanes);
    }
    times.frontEnd += since(start);
    if (energy < context.energyThreshold) continue;
    start = Clock::now();
    const korvanel::PitchEstimate estimate = path == korvanel::DetectionPath::Plain
                                                 ? context.pitch->scoreFrame(context.fft->normSpectrum)
                                                 : grid.scoreFrame(spectrum);
    times.scoring += since(start);
    sink += estimate.score;
    ++times.scored;
  }
  if (sink < 0.0) throw std::logic_error("negative score");
  return times;
}

py::dict stageSeconds(korvanel::SampleInput& input, std::int32_t limit, const std::string& pathName) {
  const korvanel::DetectionPath path = pathNamed(pathName);
  if (limit < 0 || static_cast<std::size_t>(limit) > input.samples.size()) throw std::invalid_argument("bad limit");
  const StageTimes stages = timeStages(input.samples, limit, path);
  const auto start = Clock::now();
  korvanel::runDetection(input.samples, limit, nullptr, path);
  const double total = since(start);
  py::dict out;
  out["front_end"] = stages.frontEnd;
  out["scoring"] = stages.scoring;
  out["total"] = total;
  out["frames"] = stages.frames;
  out["scored"] = stages.scored;
  return out;
}

}  // namespace

PYBIND11_MODULE(korvanel_bench, m) {
  m.def("detect", &detect);
  m.def("set_kernel_isa", &setKernelIsa);
  m.def("kernel_isa", &kernelIsa);
  m.def("available_kernel_isas", &availableKernelIsas);
  m.def("stage_seconds", &stageSeconds);
  m.def("peak_operations", &peakOperations);
  m.def("square_root_rate", &squareRootRate);
}
