// Bit-for-bit comparison of detections (segments, levels, tracks, per-frame
// traces) and the signals the driver tests share: speech-like syllables,
// pauses around the merge distance, loud noise, clipping, silence.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "segmentation/detect_segments.h"
#include "test_signals.h"
#include "voiced_signal.h"

namespace korvanel::testing {

// Comparing bits is stricter than == for zeros, as 0.0 and -0.0 differ, and looser for NaN, as two
// NaNs with the same bits match.
inline std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

// A failed ASSERT leaves only this function, at the first differing entry. The caller runs on, so
// one comparison can report several arrays.
inline void expectSameValues(const Float64Array& expected, const Float64Array& actual, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(bitsOf(expected[i]), bitsOf(actual[i]))
        << what << " differs at entry " << i << ": " << expected[i] << " vs " << actual[i];
  }
}

inline void expectSameTrace(const FrameTrace& expected, const FrameTrace& actual) {
  // Starts come first: if the two traces hold different frames, this returns before the per-frame
  // values are compared.
  ASSERT_EQ(expected.starts, actual.starts);
  expectSameValues(expected.energies, actual.energies, "frame energy");
  ASSERT_EQ(expected.voiced, actual.voiced);
  expectSameValues(expected.scores, actual.scores, "frame score");
  expectSameValues(expected.f0s, actual.f0s, "frame f0");
}

// Starts, ends and levels; the tracks too when both lists keep them.
inline void expectSameSegments(const SegmentList& expected, const SegmentList& actual, bool compareTracks) {
  ASSERT_EQ(expected.count, actual.count);
  ASSERT_EQ(expected.starts, actual.starts);
  ASSERT_EQ(expected.ends, actual.ends);
  expectSameValues(expected.levels, actual.levels, "level");
  // Streams do not keep tracks, so a stream's emitted list has to be compared with this flag off.
  if (!compareTracks) return;
  // The loop below indexes both lists by the expected size, so the sizes must match before it
  // runs.
  ASSERT_EQ(expected.tracks.size(), actual.tracks.size());
  for (std::size_t i = 0; i < expected.tracks.size(); ++i) {
    expectSameValues(expected.tracks[i].energies, actual.tracks[i].energies, "track energy");
    expectSameValues(expected.tracks[i].scores, actual.tracks[i].scores, "track score");
    expectSameValues(expected.tracks[i].f0s, actual.tracks[i].f0s, "track f0");
  }
}

struct SignalCase {
  std::string name;
  Pcm samples;
};

// Parts are butted together without a fade, so the level may jump at a join.
inline Pcm joined(std::initializer_list<Pcm> parts) {
  Pcm out;
  for (const Pcm& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Pcm harmonic(double seconds, double f0Start, double f0End, double amplitude) {
  Pcm pcm;
  appendHarmonic(pcm, seconds, f0Start, f0End, amplitude);
  return pcm;
}

inline Pcm noiseOf(double seconds, double amplitude, std::uint64_t seed) {
  Pcm pcm;
  appendNoise(pcm, seconds, amplitude, seed);
  return pcm;
}

// The count must not be negative: the cast would turn it into a huge size.
inline Pcm silenceOf(std::int32_t samples) { return Pcm(static_cast<std::size_t>(samples), 0); }

// Gives exactly `length` samples whichever way the input differs: a longer signal is cut, a
// shorter one is padded with zeros.
inline Pcm truncated(Pcm pcm, std::size_t length) {
  pcm.resize(length, 0);
  return pcm;
}

// Two syllable trains with 2000 + `pause` samples of silence between them:
// their segments lie 3908 samples apart (merged) at a pause of 1650, 4036
// (kept apart) at 1700.
inline Pcm trainsWithPause(std::int32_t pause) {
  // Between pauses of 1650 and 1700, 50 more samples of silence widen the gap between segments by
  // 128 (3908 to 4036), which carries it across the merge distance of 4000.
  const Pcm first = syllableTrain(3, {}, 2000, 0);
  const Pcm second = syllableTrain(2, {}, 0, 0);
  return joined({first, silenceOf(pause), second, silenceOf(6000)});
}

// The cases sit on both sides of the detector's limits. Lengths 15999, 16000 and 16001 surround
// the 16000 samples below which a stream reports no speech, and 18049 is 16000 plus the plain
// path's decision lag of 2049. The pauses of 1650 and 1700 do the same for merging.
inline std::vector<SignalCase> drivingSignals() {
  const Pcm speech = syllableTrain(6);
  SyllableShape loud;
  // Far beyond the 16-bit peak of 32767.
  loud.amplitude = 90000.0;  // clipped throughout
  return {
      {"silence", silenceOf(40000)},
      {"syllables", speech},
      {"syllables_clipped", syllableTrain(4, loud)},
      {"glides_then_loud_noise",
       joined({harmonic(0.6, 110, 190, 6000), noiseOf(2.0, 9000, 3), harmonic(0.5, 200, 150, 5000), silenceOf(3000)})},
      {"noise_gaps_speech", joined({noiseOf(1.2, 4000, 5), silenceOf(5000), speech, noiseOf(0.4, 12000, 6)})},
      {"pause_1300_merges", trainsWithPause(1300)},
      {"pause_1650_merges", trainsWithPause(1650)},
      {"pause_1700_splits", trainsWithPause(1700)},
      {"pause_2600_splits", trainsWithPause(2600)},
      {"length_15999", truncated(speech, 15999)},
      {"length_16000", truncated(speech, 16000)},
      {"length_16001", truncated(speech, 16001)},
      {"length_18049", truncated(speech, 18049)},
      {"speech_to_the_end", truncated(syllableTrain(8, {}, 1000, 0), 40000)},
      {"steady_tone_after_speech", joined({speech, harmonic(2.0, 150, 150, 5000), silenceOf(2000)})},
  };
}

}  // namespace korvanel::testing
