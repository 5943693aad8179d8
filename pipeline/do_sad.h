// do_sad: speech activity detection on 16 kHz mono 16-bit PCM.
//
// Analyses samples [0, limit) and answers {first start, last end, mean level}
// of the speech segments found, or {0} when there are none (always for a
// limit below 16000). Throws std::invalid_argument when limit exceeds the
// number of samples, std::bad_alloc when memory runs out; everything a call
// builds is released on every way out.
//
//   std::vector<std::int16_t> pcm = ...;
//   Int32Array r = korvanel::do_sad(pcm, static_cast<std::int32_t>(pcm.size()));
//
// Calls must not overlap: they share currentConfig and currentContext.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config/sad_config.h"
#include "segmentation/detect_segments.h"
#include "segmentation/segment_types.h"

namespace korvanel {

Int32Array do_sad(const std::vector<std::int16_t>& samples, std::int32_t limit);
Int32Array do_sad(std::span<const std::int16_t> samples, std::int32_t limit);

// The detection itself: configuration, context, driver. `do_sad` is
// reduceSegments(runDetection(...)); the trace, when given, gets every frame.
// Both paths give the same bits; Plain is the readable reference.
SegmentList runDetection(std::span<const std::int16_t> samples, std::int32_t limit, FrameTrace* trace = nullptr,
                         DetectionPath path = DetectionPath::Fast);

// {first start, last end, mean of the levels' integer parts} or {0}.
Int32Array reduceSegments(const SegmentList& segments);

}  // namespace korvanel
