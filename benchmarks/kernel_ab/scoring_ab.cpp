// Times the harmonic scoring of several source trees side by side in one
// process: each argument is a shared object built by compare.sh from one
// tree's grid (scoring_entry.cpp), and every round scores the same loud
// frames of a minute of speech kPasses times over with each of them in
// turn, so that they share the machine's state (one grid a round: its setup
// weighs about as much as in a detection of a minute). The best round of
// each is reported per scored frame, with whether every voiced flag, score
// and f0 it gives is bit for bit the first one's. The spectra come from this
// checkout's plain front end.
//
//   scoring_ab ISA ROUNDS FRAMES a.so b.so ...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmarks/kernel_ab/ab_harness.h"
#include "pipeline/sad_context.h"
#include "spectral/fft_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
// Passes over the frames a round: about a minute's scored frames.
constexpr std::int32_t kPasses = 16;
using ScoreFrames = int (*)(const char*, const double*, std::int32_t, std::int32_t, double*);

// The normalised spectra of the first `frames` frames the detector scores
// (energy at or above its threshold), one after another.
std::vector<double> loudSpectra(korvanel::SadContext& context, const std::vector<std::int16_t>& samples,
                                std::int32_t frames) {
  std::vector<double> spectra;
  const auto limit = static_cast<std::int32_t>(samples.size());
  std::int32_t kept = 0;
  for (std::int32_t b = 0; kept < frames && b + 2 * context.hop < limit; b += context.hop) {
    if (context.frameEnergy(samples, b, limit) < context.energyThreshold) continue;
    const auto& spectrum = context.fft->normSpectrum;
    spectra.insert(spectra.end(), spectrum.begin(), spectrum.end());
    ++kept;
  }
  return spectra;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ISA ROUNDS FRAMES build.so...\n", argv[0]);
    return 2;
  }
  const char* isa = argv[1];
  const int rounds = std::atoi(argv[2]);
  std::vector<ScoreFrames> builds;
  for (void* entry : korvanel::ab::loadBuilds(argc - 4, argv + 4, "korvanel_score_frames")) {
    builds.push_back(reinterpret_cast<ScoreFrames>(entry));
  }
  if (builds.empty()) return 1;
  const std::vector<std::int16_t> samples = korvanel::ab::minuteOfSpeech(KORVANEL_EXAMPLES_DIR "/speech.wav");
  korvanel::SadContext context{korvanel::SadConfig{}};
  const std::vector<double> spectra = loudSpectra(context, samples, std::atoi(argv[3]));
  const auto frames = static_cast<std::int32_t>(spectra.size() / context.fft->normSpectrum.size());
  std::vector<std::vector<double>> results(builds.size(), std::vector<double>(3 * static_cast<std::size_t>(frames)));
  for (std::size_t b = 0; b < builds.size(); ++b) {
    if (builds[b](isa, spectra.data(), frames, 1, results[b].data()) != 0) {
      std::fprintf(stderr, "%s: the %s build cannot run here\n", argv[4 + b], isa);
      return 1;
    }
  }
  std::vector<double> best(builds.size(), 1e30);
  std::vector<double> scratch(results[0].size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const auto start = Clock::now();
      builds[b](isa, spectra.data(), frames, kPasses, scratch.data());
      best[b] = std::min(best[b], std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  for (std::size_t b = 0; b < builds.size(); ++b) {
    const bool same = std::memcmp(results[b].data(), results[0].data(), results[0].size() * sizeof(double)) == 0;
    std::printf("%-40s %7.3f us/scored frame  %5.3f of the first  %s\n", argv[4 + b], best[b] * 1e6 / (frames * kPasses),
                best[b] / best[0], same ? "same bits" : "DIFFERENT RESULTS");
  }
  return 0;
}
