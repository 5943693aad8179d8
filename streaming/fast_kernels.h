// FastKernels: the fast path's batched spectra and scoring tables for one
// configuration, shared by the streams of one thread.
//
// A stream measures a batch and scores its frames within one call, so the
// working arrays (several hundred kilobytes) carry nothing from one call to
// the next; keeping one set per thread instead of one per stream keeps
// hundreds of streams per core in the cache and their memory small. Each
// thread has its own sets (thread_local): streams in different threads never
// share one. A set is used by one stream at a time, for the duration of a
// call, and the same few configurations keep their sets.
#pragma once

#include "config/sad_config.h"
#include "pitch/harmonic_grid.h"
#include "pitch/pitch_analyzer.h"
#include "spectral/batch_spectra.h"
#include "spectral/fft_engine.h"

namespace korvanel {

struct FastKernels {
  SadConfig config;
  FftEngine engine;
  PitchAnalyzer analyzer;
  BatchSpectra spectra;
  HarmonicGrid grid;

  explicit FastKernels(const SadConfig& forConfig);
};

// This thread's set for the configuration (built on first use).
FastKernels& threadFastKernels(const SadConfig& config);

}  // namespace korvanel
