// libFuzzer target: differential test of the two detection paths. On every
// decoded input (fuzz_input.h) with an accepted limit, the fast path and the
// plain reference path must produce the same frame trace (every frame's
// start, energy, voiced flag, score and fundamental) and the same segment
// list (starts, ends, levels and tracks), bit for bit.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "pipeline/do_sad.h"

namespace {

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fast and plain paths differ: %s\n", what);
  std::abort();
}

void compareTraces(const korvanel::FrameTrace& fast, const korvanel::FrameTrace& plain) {
  if (fast.starts != plain.starts) fail("frame starts");
  if (!sameBits(fast.energies, plain.energies)) fail("frame energies");
  if (fast.voiced != plain.voiced) fail("voiced flags");
  if (!sameBits(fast.scores, plain.scores)) fail("scores");
  if (!sameBits(fast.f0s, plain.f0s)) fail("fundamentals");
}

void compareSegments(const korvanel::SegmentList& fast, const korvanel::SegmentList& plain) {
  if (fast.count != plain.count) fail("segment count");
  if (fast.starts != plain.starts || fast.ends != plain.ends) fail("segment bounds");
  if (!sameBits(fast.levels, plain.levels)) fail("segment levels");
  if (fast.tracks.size() != plain.tracks.size()) fail("track count");
  for (std::size_t i = 0; i < fast.tracks.size(); ++i) {
    const korvanel::SegmentTrack& f = fast.tracks[i];
    const korvanel::SegmentTrack& p = plain.tracks[i];
    if (!sameBits(f.energies, p.energies) || !sameBits(f.scores, p.scores) || !sameBits(f.f0s, p.f0s)) {
      fail("segment tracks");
    }
  }
  if (korvanel::reduceSegments(fast) != korvanel::reduceSegments(plain)) fail("reduced results");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const korvanel::fuzz::DetectionInput input = korvanel::fuzz::decodeInput(data, size);
  if (input.limitBeyondSamples()) return 0;  // refused by both paths before any analysis
  korvanel::FrameTrace fastTrace;
  korvanel::FrameTrace plainTrace;
  const korvanel::SegmentList fast =
      korvanel::runDetection(input.samples, input.limit, &fastTrace, korvanel::DetectionPath::Fast);
  const korvanel::SegmentList plain =
      korvanel::runDetection(input.samples, input.limit, &plainTrace, korvanel::DetectionPath::Plain);
  compareTraces(fastTrace, plainTrace);
  compareSegments(fast, plain);
  return 0;
}
