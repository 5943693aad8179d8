/*
 * Decides which kernel build the process runs. The builds that this binary and processor support
 * are listed once, and the first request for the active build fixes a choice from the environment
 * variable or, without one, from the end of that list. A scoped override changes the same
 * process-wide choice and puts the earlier one back when it ends.
 */
#include "simd/kernel_isa.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "simd/targets.h"

namespace korvanel {
namespace {

// Order matters: initialChoice takes the last available entry as the widest, and Baseline, which
// always runs, keeps that list from being empty.
constexpr KernelIsa kEveryIsa[] = {KernelIsa::Baseline, KernelIsa::Neon, KernelIsa::Avx2, KernelIsa::Avx512};

bool processorRuns(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Baseline: return true;
    case KernelIsa::Avx2:
    case KernelIsa::Avx512:
#if KORVANEL_HAS_X86_KERNELS
      __builtin_cpu_init();
      // Both features are required because the AVX2 kernels are compiled with -mavx2 -mfma.
      if (isa == KernelIsa::Avx2) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
      return __builtin_cpu_supports("avx512f");
#else
      return false;
#endif
    case KernelIsa::Neon:
      // Advanced SIMD with doubles is part of every AArch64 processor.
#if KORVANEL_HAS_NEON_KERNELS
      return true;
#else
      return false;
#endif
  }
  return false;
}

std::string availableNames() {
  std::string names;
  for (const KernelIsa isa : availableKernelIsas()) {
    if (!names.empty()) names += ", ";
    names += kernelIsaName(isa);
  }
  return names;
}

// The build named by KORVANEL_KERNEL, or the widest; the error of a bad name.
struct Choice {
  KernelIsa isa = KernelIsa::Baseline;
  // Empty when isa is usable; otherwise activeKernelIsa throws this text on every call.
  std::string error;
};

Choice initialChoice() {
  const char* forced = std::getenv("KORVANEL_KERNEL");
  // An empty variable counts as unset. On a processor with AVX2 but no AVX-512 the list ends in
  // Avx2, which is then chosen.
  if (forced == nullptr || *forced == '\0') return {availableKernelIsas().back(), {}};
  try {
    return {requireKernelIsa(forced), {}};
  } catch (const std::invalid_argument& e) {
    return {KernelIsa::Baseline, std::string("KORVANEL_KERNEL: ") + e.what()};
  }
}

Choice& currentChoice() {
  // Initialised on first use, so later changes to the environment variable have no effect.
  static Choice choice = initialChoice();
  return choice;
}

}  // namespace

std::string_view kernelIsaName(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Baseline: return "baseline";
    case KernelIsa::Avx2: return "avx2";
    case KernelIsa::Avx512: return "avx512";
    case KernelIsa::Neon: return "neon";
  }
  return "unknown";
}

const std::vector<KernelIsa>& availableKernelIsas() {
  static const std::vector<KernelIsa> isas = [] {
    std::vector<KernelIsa> out;
    for (const KernelIsa isa : kEveryIsa) {
      if (processorRuns(isa)) out.push_back(isa);
    }
    return out;
  }();
  return isas;
}

KernelIsa requireKernelIsa(std::string_view name) {
  // The match is exact and case-sensitive: "AVX2" is an unknown name, while "avx2" goes on to the
  // availability test.
  const auto* named = std::find_if(std::begin(kEveryIsa), std::end(kEveryIsa),
                                   [&](KernelIsa isa) { return kernelIsaName(isa) == name; });
  if (named == std::end(kEveryIsa)) {
    throw std::invalid_argument("unknown kernel '" + std::string(name) +
                                "' (choose from baseline, avx2, avx512, neon)");
  }
  const auto& available = availableKernelIsas();
  if (std::find(available.begin(), available.end(), *named) == available.end()) {
    throw std::invalid_argument("kernel '" + std::string(name) + "' cannot run on this processor or build (available: " +
                                availableNames() + ")");
  }
  return *named;
}

KernelIsa activeKernelIsa() {
  const Choice& choice = currentChoice();
  if (!choice.error.empty()) throw std::invalid_argument(choice.error);
  return choice.isa;
}

// previous_ is read first, so a stored environment error throws here. An unavailable isa throws
// before the choice changes, and since the destructor then never runs, nothing needs restoring.
ScopedKernelIsa::ScopedKernelIsa(KernelIsa isa) : previous_(activeKernelIsa()) {
  requireKernelIsa(kernelIsaName(isa));
  currentChoice().isa = isa;
}

// Nested scopes must end in reverse order, as each restores the value it found.
ScopedKernelIsa::~ScopedKernelIsa() { currentChoice().isa = previous_; }

}  // namespace korvanel
