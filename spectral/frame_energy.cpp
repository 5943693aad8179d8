/*
 * Windows one frame, transforms it and returns the norm of its magnitudes without bin 0, or 0.0
 * when the frame does not fit; each measured frame overwrites the work arrays and the engine's
 * spectra.
 */
#include <cmath>
#include <cstdint>

#include "pipeline/sad_context.h"
#include "spectral/frame_bounds.h"

namespace korvanel {

double SadContext::frameEnergy(std::span<const std::int16_t> samples, std::int32_t start, std::int32_t limit) {
  const std::int32_t length = fftSize;
  if (!frameFits(start, length, limit, samples.size())) return 0.0;
  FftEngine& engine = *fft;
  const std::int16_t* frame = samples.data() + start;
  for (std::int32_t t = 0; t < length; ++t) {
    frameRe[t] = static_cast<double>(frame[t]) * engine.window[t];
    // Needed every time, since transform leaves its imaginary output here.
    frameIm[t] = 0.0;
  }
  engine.transform(frameRe, frameIm);
  for (std::int32_t k = 0; k < engine.halfSize; ++k) {
    engine.magnitudes[k] = std::sqrt(frameRe[k] * frameRe[k] + frameIm[k] * frameIm[k]);
  }
  return engine.spectrumNorm(engine.magnitudes);
}

}  // namespace korvanel
