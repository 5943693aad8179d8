#include <cmath>
#include <cstdint>

#include "pipeline/sad_context.h"

namespace korvanel {
namespace {

// The frame must end before limit - 1 and lie inside the buffer; computed in
// 64 bits so that frames near a limit of 2^31 - 1 cannot overflow.
bool frameFits(std::int64_t start, std::int64_t length, std::int64_t limit, std::int64_t available) {
  const std::int64_t end = start + length;
  return start >= 0 && end < limit && end <= available;
}

}  // namespace

double SadContext::frameEnergy(std::span<const std::int16_t> samples, std::int32_t start, std::int32_t limit) {
  const std::int32_t length = fftSize;
  if (!frameFits(start, length, limit, static_cast<std::int64_t>(samples.size()))) return 0.0;
  FftEngine& engine = *fft;
  const std::int16_t* frame = samples.data() + start;
  for (std::int32_t t = 0; t < length; ++t) {
    frameRe[t] = static_cast<double>(frame[t]) * engine.window[t];
    frameIm[t] = 0.0;
  }
  engine.transform(frameRe, frameIm);
  for (std::int32_t k = 0; k < engine.halfSize; ++k) {
    engine.magnitudes[k] = std::sqrt(frameRe[k] * frameRe[k] + frameIm[k] * frameIm[k]);
  }
  return engine.spectrumNorm(engine.magnitudes);
}

}  // namespace korvanel
