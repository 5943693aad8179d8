/*
 * Builds one detection's context, scalars first because the FFT engine and frame arrays are sized
 * from them: a halfSize of 1024 gives arrays of 2048 zeros.
 */
#include "pipeline/sad_context.h"

namespace korvanel {

SadConfig currentConfig;
SadContext* currentContext = nullptr;

SadContext::SadContext(const SadConfig& config)
    : halfSize(config.halfSize),
      hop(config.hop),
      fftSize(2 * config.halfSize),
      sampleRate(config.sampleRate),
      energyThreshold(config.energyThreshold) {
  pitch = std::make_unique<PitchAnalyzer>(config);
  fft = std::make_unique<FftEngine>(halfSize);
  frameRe.assign(fftSize, 0.0);
  frameIm.assign(fftSize, 0.0);
}

}  // namespace korvanel
