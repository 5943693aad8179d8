#include <gtest/gtest.h>

#include "spectral/fft_engine.h"

namespace korvanel {
namespace {

TEST(FftEngineTest, WindowEndsAndCentre) {
  FftEngine fft(1024);
  EXPECT_NEAR(fft.window[0], 0.00006, 1e-15);
  EXPECT_NEAR(fft.window[1024], 1.0, 1e-15);
  EXPECT_EQ(fft.window[1], fft.window[2047]);
}

}  // namespace
}  // namespace korvanel
