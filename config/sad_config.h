// SadConfig: every tunable of the detector, with its unit and shipped value.
// The defaults below are the detector's shipped configuration. The
// algorithm's fixed constants, which are not tunables, are in
// config/analysis_constants.h; nothing else in the code holds one.
#pragma once

#include <cstdint>

namespace korvanel {

struct SadConfig {
  std::int32_t sampleRate = 16000;  // samples per second of the input
  std::int32_t halfSize = 1024;     // half the FFT frame length; number of bins
  std::int32_t hop = 128;           // frame advance, samples
  double scoreThreshold = 0.27;     // harmonic score a voiced frame must exceed
  std::int32_t f0Min = 75;          // lowest candidate fundamental, Hz
  std::int32_t f0Max = 555;         // upper bound of the accepted fundamental, Hz
  std::int32_t f0Step = 5;          // candidate spacing, Hz
  double energyThreshold = 5500.0;  // frame energy at or above which pitch is scored

  // Defaulted, so that a field added above takes part without another edit.
  bool operator==(const SadConfig&) const = default;
};

// Which implementation of the per-frame arithmetic a detection runs: the
// plain reference, or the fast one, which must give identical bits.
enum class DetectionPath { Plain, Fast };

}  // namespace korvanel
