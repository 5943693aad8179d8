// Turns a fuzzer's bytes into a detection input: samples and a limit.
//
// Detection does nothing below 16000 samples, and voiced frames are what
// reach the costly and branchy parts, so most of the format describes a
// short synthetic signal rather than raw samples:
//
//   byte 0, mode (low 2 bits):
//     0, 3  score: then 4-byte pieces [kind:2 | length:6] [f0 from] [f0 to]
//           [amplitude]; kind 0 silence, 1 harmonic complex whose fundamental
//           glides (half-sine envelope), 2 noise, 3 full-scale square wave;
//           length (1 + 6 bits) * 256 samples; f0 = 60 + 2 * byte Hz;
//           amplitude = 129 * byte.
//     1     tiled: the bytes after the header are one block of 16-bit samples
//           (little endian), repeated up to 16000 + 64 * byte 2 samples.
//     2     raw: the bytes after the header are the samples themselves.
//   byte 1, limit (low 3 bits): 0..5 the number of samples; 6 that less
//           64 * byte 2 (may fall below 16000 or 0); 7 beyond the number of
//           samples, by 1 + byte 2, which the detector must refuse.
//
// Signals are capped at kMaxSamples (2 s), enough for two syllables split
// beyond the merge distance, so that one input stays cheap.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvanel::fuzz {

inline constexpr std::size_t kMaxSamples = 32000;

struct DetectionInput {
  std::vector<std::int16_t> samples;
  std::int32_t limit = 0;

  bool limitBeyondSamples() const { return limit > 0 && static_cast<std::size_t>(limit) > samples.size(); }
};

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::size_t remaining() const { return size_ - std::min(pos_, size_); }
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Appends one piece of the score; phase carries across harmonic pieces so
// that adjoining voiced pieces join without a click.
class ScoreWriter {
 public:
  void piece(std::uint8_t head, std::uint8_t f0From, std::uint8_t f0To, std::uint8_t amplitudeByte) {
    const std::size_t length = std::min<std::size_t>((1u + (head & 0x3fu)) * 256u, kMaxSamples - out_.size());
    const double amplitude = 129.0 * amplitudeByte;
    const double from = 60.0 + 2.0 * f0From;
    const double to = 60.0 + 2.0 * f0To;
    for (std::size_t t = 0; t < length; ++t) {
      const double where = static_cast<double>(t) / static_cast<double>(length);
      out_.push_back(sample(head >> 6, from + (to - from) * where, where, amplitude));
    }
  }
  std::vector<std::int16_t> take() { return std::move(out_); }
  bool full() const { return out_.size() >= kMaxSamples; }

 private:
  std::int16_t sample(int kind, double f0, double where, double amplitude) {
    constexpr double kTwoPi = 6.283185307179586;
    phase_ += kTwoPi * f0 / 16000.0;
    if (phase_ > kTwoPi) phase_ -= kTwoPi;
    double x = 0.0;
    switch (kind) {
      case 0:
        return 0;
      case 1:
        for (int h = 1; h <= 10; ++h) x += std::sin(h * phase_) / h;
        x *= amplitude * std::sin(kTwoPi * 0.5 * where);
        break;
      case 2:
        noise_ = noise_ * 6364136223846793005u + 1442695040888963407u;
        x = amplitude * (static_cast<double>(noise_ >> 11) / 4503599627370496.0 - 1.0);
        break;
      default:
        x = phase_ < kTwoPi * 0.5 ? 32767.0 : -32768.0;
        break;
    }
    return static_cast<std::int16_t>(std::clamp(x, -32768.0, 32767.0));
  }

  std::vector<std::int16_t> out_;
  double phase_ = 0.0;
  std::uint64_t noise_ = 0x2545f4914f6cdd1du;
};

inline std::vector<std::int16_t> readSamples(ByteReader& in, std::size_t cap) {
  std::vector<std::int16_t> out;
  while (in.remaining() >= 2 && out.size() < cap) {
    const std::uint16_t lo = in.next();
    const std::uint16_t hi = in.next();
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
  }
  return out;
}

inline DetectionInput decodeInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint8_t mode = in.next() & 3u;
  const std::uint8_t limitMode = in.next() & 7u;
  const std::uint8_t amount = in.next();
  DetectionInput input;
  if (mode == 1) {
    const std::vector<std::int16_t> block = readSamples(in, kMaxSamples);
    const std::size_t length = std::min<std::size_t>(16000u + 64u * amount, kMaxSamples);
    if (!block.empty()) {
      input.samples.reserve(length);
      for (std::size_t i = 0; i < length; ++i) input.samples.push_back(block[i % block.size()]);
    }
  } else if (mode == 2) {
    input.samples = readSamples(in, kMaxSamples);
  } else {
    ScoreWriter score;
    while (in.remaining() >= 4 && !score.full()) {
      const std::uint8_t head = in.next();
      const std::uint8_t f0From = in.next();
      const std::uint8_t f0To = in.next();
      score.piece(head, f0From, f0To, in.next());
    }
    input.samples = score.take();
  }
  const auto count = static_cast<std::int32_t>(input.samples.size());
  if (limitMode <= 5) {
    input.limit = count;
  } else if (limitMode == 6) {
    input.limit = count - 64 * amount;
  } else {
    input.limit = count + 1 + amount;
  }
  return input;
}

}  // namespace korvanel::fuzz
