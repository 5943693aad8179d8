// What the side-by-side harnesses (front_end_ab.cpp, scoring_ab.cpp) share:
// the minute of speech they measure and the builds they load.
//
//   std::vector<std::int16_t> samples = minuteOfSpeech(KORVANEL_EXAMPLES_DIR "/speech.wav");
//   std::vector<void*> entries = loadBuilds(argc - 4, argv + 4, "korvanel_score_frames");
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvanel::ab {

// The example recording repeated to a minute (16-bit PCM after the
// canonical 44-byte header).
inline std::vector<std::int16_t> minuteOfSpeech(const std::string& wavPath) {
  std::ifstream file(wavPath, std::ios::binary);
  const std::vector<char> raw((std::istreambuf_iterator<char>(file)), {});
  if (raw.size() <= 44) throw std::runtime_error("cannot read " + wavPath);
  std::vector<std::int16_t> pcm((raw.size() - 44) / 2);
  std::memcpy(pcm.data(), raw.data() + 44, pcm.size() * 2);
  std::vector<std::int16_t> samples(60 * 16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = pcm[i % pcm.size()];
  return samples;
}

// Symbol `symbol` of each shared object, or an empty list after saying
// which one lacks it.
inline std::vector<void*> loadBuilds(int count, char** paths, const char* symbol) {
  std::vector<void*> entries;
  for (int i = 0; i < count; ++i) {
    void* handle = dlopen(paths[i], RTLD_NOW | RTLD_LOCAL);
    void* entry = handle != nullptr ? dlsym(handle, symbol) : nullptr;
    if (entry == nullptr) {
      std::fprintf(stderr, "%s: %s\n", paths[i], handle == nullptr ? dlerror() : "symbol not found");
      return {};
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace korvanel::ab
