// Kernel tests run under every build of the kernels (simd/kernel_isa.h):
// a test of a fixture derived from EveryKernelTest, instantiated with
// kEveryKernel, runs once for each build, forced for its duration, and is
// skipped for a build this processor or compilation cannot run.
//
//   class BandPowers : public EveryKernelTest {};
//   TEST_P(BandPowers, ...) { ... }
//   INSTANTIATE_TEST_SUITE_P(Kernels, BandPowers, kEveryKernel, kernelTestName);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "simd/kernel_isa.h"

namespace korvanel {

class EveryKernelTest : public ::testing::TestWithParam<KernelIsa> {
 protected:
  void SetUp() override {
    const auto& available = availableKernelIsas();
    if (std::find(available.begin(), available.end(), GetParam()) == available.end()) {
      GTEST_SKIP() << kernelIsaName(GetParam()) << " kernels cannot run here";
    }
    forced_.emplace(GetParam());
  }
  void TearDown() override { forced_.reset(); }

 private:
  std::optional<ScopedKernelIsa> forced_;
};

inline std::string kernelTestName(const ::testing::TestParamInfo<KernelIsa>& info) {
  return std::string(kernelIsaName(info.param));
}

inline const auto kEveryKernel =
    ::testing::Values(KernelIsa::Baseline, KernelIsa::Avx2, KernelIsa::Avx512, KernelIsa::Neon);

}  // namespace korvanel
