// detectSpeech: a detection on a configuration and a context of its own.
//
// The same driver as runDetection, on a SadContext built for this call from
// the given configuration (checked by validateConfig) and passed to the
// driver directly: it reads and writes no process-wide state, so calls may
// run at the same time in different threads (from Python, without the
// interpreter lock). With SadConfig{} the result is runDetection's, bit for bit.
//
//   SadConfig config;
//   config.scoreThreshold = 0.35;
//   SegmentList found = detectSpeech(pcm, limit, config);
//
// Throws ConfigError for a refused configuration, std::invalid_argument when
// limit exceeds the number of samples, std::bad_alloc when memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "config/config_rules.h"
#include "config/sad_config.h"
#include "segmentation/detect_segments.h"
#include "segmentation/segment_types.h"

namespace korvanel {

SegmentList detectSpeech(std::span<const std::int16_t> samples, std::int32_t limit, const SadConfig& config,
                         FrameTrace* trace = nullptr, DetectionPath path = DetectionPath::Fast);

// Throws std::invalid_argument when limit exceeds sampleCount.
void requireLimitWithin(std::size_t sampleCount, std::int32_t limit);

}  // namespace korvanel
