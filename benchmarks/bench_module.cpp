// korvanel_bench: a benchmark-only companion of the korvanel module, built
// from the same core (never installed; see benchmarks/run_benchmarks.py).
// It lets the benchmark run either detection path, cap the instruction set
// of the fast path's kernels, and time the stages of one detection:
//
//   detect(samples, limit, "plain" | "fast") -> do_sad's result
//   set_kernel_isa("baseline" | "avx2" | "avx512" | "neon"); kernel_isa() -> str
//   available_kernel_isas() -> [str]  (baseline first)
//   stage_seconds(samples, limit, path) -> {front_end, scoring, total, frames, scored}
//   peak_rates(isa) -> {add, mul, mixed, add_store, sqrt}: operations per second at the build's front-end width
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
#define KORVANEL_VECTOR_REGISTER "+x"
#elif defined(__aarch64__)
#include <arm_neon.h>
#define KORVANEL_VECTOR_REGISTER "+w"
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

// Sustained rates of one kind of operation per second on vectors of the
// width the named build's front end works with: twelve independent chains,
// so that neither latency nor registers limit them. No FMA, as the kernels
// use none outside exact division. "add" and "mul" keep to one kind,
// "mixed" alternates them: on cores with separate add and multiply pipes it
// is their sum, where the two share pipes it is no more than either. The
// front end's arithmetic bound is its operation counts over these rates.
// "add_store" also stores one of every three sums to the first-level cache,
// counting each stored lane as one operation: on cores whose stores take
// their data through an add pipe it is no more than "add", where stores go
// their own way it is 4/3 of it.
enum class Mix { Add, Mul, Mixed, AddStore };

#define KORVANEL_THROUGHPUT_PROBE(name, W, attributes)                                          \
  attributes double name(long rounds, Mix mix) {                                                \
    typedef double V __attribute__((vector_size((W) * sizeof(double))));                       \
    V a[12], stored[64] = {};                                                                   \
    for (int i = 0; i < 12; ++i) a[i] = V{} + (1.0 + i * 1e-3);                               \
    const V scale = V{} + 0.999999999, step = V{} + 1e-9;                                     \
    const auto start = Clock::now();                                                            \
    if (mix == Mix::Add) {                                                                      \
      for (long k = 0; k < rounds; ++k) {                                                       \
        _Pragma("GCC unroll 12") for (int i = 0; i < 12; ++i) a[i] = a[i] + step;               \
      }                                                                                         \
    } else if (mix == Mix::Mul) {                                                               \
      for (long k = 0; k < rounds; ++k) {                                                       \
        _Pragma("GCC unroll 12") for (int i = 0; i < 12; ++i) a[i] = a[i] * scale;              \
      }                                                                                         \
    } else if (mix == Mix::Mixed) {                                                             \
      for (long k = 0; k < rounds; ++k) {                                                       \
        _Pragma("GCC unroll 12") for (int i = 0; i < 12; i += 2) {                              \
          a[i] = a[i] * scale;                                                                  \
          a[i + 1] = a[i + 1] + step;                                                           \
        }                                                                                       \
      }                                                                                         \
    } else {                                                                                    \
      for (long k = 0; k < rounds; ++k) {                                                       \
        V* row = stored + 4 * (k & 15);                                                         \
        _Pragma("GCC unroll 12") for (int i = 0; i < 12; ++i) {                                 \
          a[i] = a[i] + step;                                                                   \
          if (i % 3 == 0) row[i / 3] = a[i];                                                    \
        }                                                                                       \
      }                                                                                         \
    }                                                                                           \
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();         \
    V sum = a[0];                                                                               \
    for (int i = 1; i < 12; ++i) sum = sum + a[i];                                              \
    for (const V& v : stored) sum = sum + v;                                                    \
    if (sum[0] == 0.5) throw std::logic_error("unexpected sum");                                \
    return (mix == Mix::AddStore ? 16.0 : 12.0) * static_cast<double>(rounds) * (W) / seconds;  \
  }

KORVANEL_THROUGHPUT_PROBE(throughputOfTwo, 2, )
#if defined(__x86_64__)
KORVANEL_THROUGHPUT_PROBE(throughputOfFour, 4, __attribute__((target("avx2"))))
KORVANEL_THROUGHPUT_PROBE(throughputOfEight, 8, __attribute__((target("avx512f"))))
#endif
#undef KORVANEL_THROUGHPUT_PROBE

// Square roots per second on vectors of the build's front-end width: eight
// independent roots a round, each added into a sum of its own, so that only
// the square-root unit, which takes one vector at a time, limits them. Every
// input passes the barrier each round: a root of an input the compiler can
// see unchanged would be hoisted out of the loop and not be timed. The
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
      _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) {                                     \
        __asm__ volatile("" : KORVANEL_VECTOR_REGISTER(x[i]));                                  \
        sum[i] = add(sum[i], root(x[i]));                                                       \
      }                                                                                         \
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
#elif defined(__aarch64__)
inline double firstLane(float64x2_t v) { return vgetq_lane_f64(v, 0); }
KORVANEL_ROOT_PROBE(rootsOfTwo, 2, float64x2_t, , vdupq_n_f64, vsqrtq_f64, vaddq_f64, firstLane)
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

// The named build's front-end width: baseline and NEON two lanes, AVX2
// four, AVX-512 eight.
std::int32_t frontEndWidth(korvanel::KernelIsa isa) {
  switch (isa) {
    case korvanel::KernelIsa::Avx2: return 4;
    case korvanel::KernelIsa::Avx512: return 8;
    default: return 2;
  }
}

template <typename Probe>
double bestOfFive(Probe probe) {
  double best = 0.0;
  for (int run = 0; run < 5; ++run) best = std::max(best, probe());
  return best;
}

double throughput([[maybe_unused]] std::int32_t width, long rounds, Mix mix) {
#if defined(__x86_64__)
  if (width == 4) return throughputOfFour(rounds, mix);
  if (width == 8) return throughputOfEight(rounds, mix);
#endif
  return throughputOfTwo(rounds, mix);
}

double roots([[maybe_unused]] std::int32_t width, long rounds) {
#if defined(__x86_64__)
  if (width == 4) return rootsOfFour(rounds);
  if (width == 8) return rootsOfEight(rounds);
#endif
  return rootsOfTwo(rounds);
}

// Peak rates per second of the named build's width, best of five runs each:
// {add, mul, mixed, add_store, sqrt}.
py::dict peakRates(const std::string& name) {
  const std::int32_t width = frontEndWidth(korvanel::requireKernelIsa(name));
  constexpr long kRounds = 10'000'000, kRootRounds = 2'000'000;
  py::dict out;
  out["add"] = bestOfFive([&] { return throughput(width, kRounds, Mix::Add); });
  out["mul"] = bestOfFive([&] { return throughput(width, kRounds, Mix::Mul); });
  out["mixed"] = bestOfFive([&] { return throughput(width, kRounds, Mix::Mixed); });
  out["add_store"] = bestOfFive([&] { return throughput(width, kRounds, Mix::AddStore); });
  out["sqrt"] = bestOfFive([&] { return roots(width, kRootRounds); });
  return out;
}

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
      if (i % korvanel::kBatchLanes == 0) spectra.measureAhead(samples, b, limit);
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
  m.def("peak_rates", &peakRates);
}
