// SadContext: the analysis context of one detection call, and the two
// process-wide variables through which a call publishes its configuration
// and context.
//
// A call writes currentConfig, builds a context from a copy of it (the pitch
// analyzer first, then the FFT engine), points currentContext at it for the
// duration of the detection and releases it on every way out. Calls must
// never overlap; from Python the interpreter lock keeps them apart.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "config/sad_config.h"
#include "pitch/pitch_analyzer.h"
#include "segmentation/segment_types.h"
#include "spectral/fft_engine.h"

namespace korvanel {

struct SadContext {
  std::unique_ptr<FftEngine> fft;
  std::unique_ptr<PitchAnalyzer> pitch;
  std::int32_t halfSize = 0;
  std::int32_t hop = 0;
  std::int32_t fftSize = 0;
  std::int32_t sampleRate = 0;
  double energyThreshold = 0.0;
  DetectionPath path = DetectionPath::Fast;
  // Frame scratch reused by every measured frame of the call.
  Float64Array frameRe;
  Float64Array frameIm;

  // Builds the analyzer, then the engine, from a configuration copy.
  explicit SadContext(const SadConfig& config);

  // Spectral energy of the frame at `start` (norm of bins 1..n-1 of its
  // windowed DFT), leaving its spectra in fft. A frame is measured only when
  // start + fftSize < limit and it lies inside `samples`; otherwise 0.0 and
  // the engine is untouched.
  double frameEnergy(std::span<const std::int16_t> samples, std::int32_t start, std::int32_t limit);

  // 1.0 when the f0 track over run entries [first, last) is plausible for
  // speech: spread strictly between 10 and 100 Hz and voiced stretches longer
  // than two frames on average; else 0.0.
  double checkPitchTrack(const VoicedRun& run, std::int32_t first, std::int32_t last) const;

  // Ends the open run (lastVoiced != -1): records it when its span exceeds
  // 700 samples and its pitch track passes, then clears the buffer.
  void closeRun(SegmentList& segments, VoicedRun& run, std::int32_t& lastVoiced, std::int32_t runStart,
                std::int32_t firstIndex, std::int32_t lastIndex, bool& inRun, std::int32_t endPosition) const;

  // Adds segment [start, end), or merges into the last one when start lies at
  // most 4000 samples after its end. Needs 0 <= firstIndex <= lastIndex < run length.
  void recordSegment(SegmentList& segments, const VoicedRun& run, std::int32_t start, std::int32_t end,
                     std::int32_t firstIndex, std::int32_t lastIndex) const;

  // Copies the run window around [firstIndex, lastIndex] into the last
  // segment's track and updates its level.
  void appendRun(SegmentList& segments, const VoicedRun& run, std::int32_t firstIndex, std::int32_t lastIndex,
                 bool newSegment) const;
};

extern SadConfig currentConfig;
extern SadContext* currentContext;

}  // namespace korvanel
