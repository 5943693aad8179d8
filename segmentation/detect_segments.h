// detectSegments: the detector's frame loop.
//
// Walks frame starts 0, hop, 2*hop, ... below `limit`, measures every frame,
// scores the frames at or above the energy threshold for pitch and follows
// runs of voiced frames. A run ends at the first low-energy frame (kept when
// its span exceeds 700 samples and its pitch track is plausible) or at a loud
// unvoiced frame more than 2000 samples after its latest voiced frame (kept on
// the span test alone). The first form works on the context that
// currentContext points at (do_sad's way); the second on the context it is
// given, touching no process-wide state, so that detections on contexts of
// their own may run in parallel threads.
//
// Precondition: limit <= samples.size(). A limit below the context's sample
// rate analyses nothing and returns an empty list.
#pragma once

#include <cstdint>
#include <span>

#include "segmentation/segment_types.h"

namespace korvanel {

struct SadContext;

// Optional per-frame record of a detection: one entry per frame start,
// including the frames that were not measured or not scored (all zeros).
struct FrameTrace {
  Int32Array starts;
  Float64Array energies;
  Int32Array voiced;
  Float64Array scores;
  Float64Array f0s;

  void add(std::int32_t start, double energy, std::int32_t isVoiced, double score, double f0) {
    starts.push_back(start);
    energies.push_back(energy);
    voiced.push_back(isVoiced);
    scores.push_back(score);
    f0s.push_back(f0);
  }
};

SegmentList detectSegments(std::span<const std::int16_t> samples, std::int32_t limit, FrameTrace* trace = nullptr);
SegmentList detectSegments(SadContext& context, std::span<const std::int16_t> samples, std::int32_t limit,
                           FrameTrace* trace = nullptr);

}  // namespace korvanel
