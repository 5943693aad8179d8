// PitchAnalyzer: the fundamental-frequency candidate grid, the peak probe and
// the harmonic scoring of one frame's normalised spectrum.
//
// Candidates are held in FFT-bin units (Hz / binWidth) so that harmonic m of
// candidate c is expected at bin round(m * c). A frame is scored by probing
// every candidate's harmonics below 4000 Hz and summing the prominences of the
// harmonics that stand out together with a neighbour:
//
//   PitchAnalyzer pitch(SadConfig{});
//   PitchEstimate e = pitch.scoreFrame(fft.normSpectrum);
//   if (e.voiced) use(e.f0, e.score);
//
// The analyzer is read-only after construction.
#pragma once

#include <array>
#include <cstdint>

#include "config/analysis_constants.h"
#include "config/arrays.h"
#include "config/sad_config.h"

namespace korvanel {

// Levels of the three adjoining 3-bin windows around a probed bin.
struct PeakLevels {
  double left = 0.0;
  double centre = 0.0;
  double right = 0.0;
};

struct PitchEstimate {
  std::int32_t voiced = 0;          // 1 when a candidate was accepted
  double score = 0.0;               // accepted candidate's score
  double f0 = 0.0;                  // accepted candidate's fundamental, Hz
  std::int32_t harmonicCount = 0;   // harmonics probed for the accepted candidate
  Float64Array prominences;         // of the frame's highest-scoring candidate
  Float64Array harmonicFreqs;       // Hz, same candidate as prominences
};

struct PitchAnalyzer {
  std::int32_t f0Min = 0;
  std::int32_t f0Max = 0;
  std::int32_t f0Step = 0;
  std::int32_t halfSize = 0;
  std::int32_t fftSize = 0;
  double scoreThreshold = 0.0;
  std::int32_t candidateCount = 0;
  std::array<double, MaxCandidates> candidates{};  // bins; ascending
  double binWidth = 0.0;                           // Hz per FFT bin

  // Throws std::invalid_argument when the configuration lies outside the
  // grid's data model: more than MaxCandidates candidates, a step or lowest
  // fundamental of 0 or less, a half size or sample rate of 0 or less.
  explicit PitchAnalyzer(SadConfig config);

  // Harmonics of candidate i below kBandEdgeHz that scoring probes (may be
  // 0 or less: none).
  std::int32_t harmonicCountOf(std::int32_t i) const;

  // Probes bins k-5..k+5 of spectrum; returns the bin of the centre window's
  // peak (k-1, k or k+1), or k when it has none or k is too near either end.
  double probePeak(const Float64Array& spectrum, std::int32_t k, PeakLevels& levels) const;

  // Scores every candidate against a normalised spectrum of halfSize entries.
  PitchEstimate scoreFrame(const Float64Array& spectrum) const;
};

}  // namespace korvanel
