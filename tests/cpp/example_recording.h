// The bundled speech recording (examples/speech.wav, 16 kHz mono 16-bit) as
// samples, read without any library so the tests need nothing but the file.
// Tests that use it define KORVANEL_EXAMPLES_DIR (tests/cpp/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvanel::testing {

inline std::vector<std::int16_t> readSpeechExample() {
  std::ifstream in(KORVANEL_EXAMPLES_DIR "/speech.wav", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> pcm;
  // Walk the RIFF chunks to "data"; samples are little-endian.
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id(bytes.data() + pos, 4);
    std::uint32_t size = 0;
    for (int b = 3; b >= 0; --b) size = size * 256 + static_cast<unsigned char>(bytes[pos + 4 + b]);
    if (id == "data") {
      for (std::size_t i = pos + 8; i + 1 < pos + 8 + size && i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes[i]);
        const auto hi = static_cast<unsigned char>(bytes[i + 1]);
        pcm.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
      }
      break;
    }
    pos += 8 + size + (size & 1);
  }
  return pcm;
}

}  // namespace korvanel::testing
