/*
 * Runs both checks before building the context, so refused input costs no analysis setup; a bad
 * configuration is reported ahead of a bad limit.
 */
#include "pipeline/detect_speech.h"

#include <stdexcept>
#include <string>

#include "pipeline/sad_context.h"

namespace korvanel {

void requireLimitWithin(std::size_t sampleCount, std::int32_t limit) {
  // Zero and negative limits pass; without the sign test a negative one would convert to a huge
  // size_t.
  if (limit > 0 && static_cast<std::size_t>(limit) > sampleCount) {
    throw std::invalid_argument("limit " + std::to_string(limit) + " exceeds the number of samples " +
                                std::to_string(sampleCount));
  }
}

SegmentList detectSpeech(std::span<const std::int16_t> samples, std::int32_t limit, const SadConfig& config,
                         FrameTrace* trace, DetectionPath path) {
  validateConfig(config);
  requireLimitWithin(samples.size(), limit);
  SadContext context(config);
  context.path = path;
  return detectSegments(context, samples, limit, trace);
}

}  // namespace korvanel
