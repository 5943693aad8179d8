/*
 * Closing a voiced run either records it as a segment or drops it, then resets the caller's run
 * state. A kept run extends the last segment or opens a new one. Both paths copy its buffered
 * frames before the buffer is cleared.
 */
#include "config/analysis_constants.h"
#include "pipeline/sad_context.h"

namespace korvanel {

void SadContext::closeRun(SegmentList& segments, VoicedRun& run, std::int32_t& lastVoiced, std::int32_t runStart,
                          std::int32_t firstIndex, std::int32_t lastIndex, bool& inRun,
                          std::int32_t endPosition) const {
  // With no voiced frame pending, the buffer and inRun stay untouched.
  if (lastVoiced == -1) return;
  if (lastVoiced - runStart > kRunSpan && checkPitchTrack(run, firstIndex, lastIndex) == 1.0) {
    const std::int32_t start = runStart - kRunSpan > 0 ? runStart - kRunSpan : 0;
    recordSegment(segments, run, start, endPosition, firstIndex, lastIndex);
  }
  run.clear();
  lastVoiced = -1;
  inRun = false;
}

void SadContext::recordSegment(SegmentList& segments, const VoicedRun& run, std::int32_t start, std::int32_t end,
                               std::int32_t firstIndex, std::int32_t lastIndex) const {
  // An overlap gives a negative distance and merges too; the earlier start stays.
  if (segments.count > 0 && start - segments.ends.back() <= kMergeDistance) {
    segments.ends.back() = end;
    appendRun(segments, run, firstIndex, lastIndex, false);
    return;
  }
  segments.starts.push_back(start);
  segments.ends.push_back(end);
  appendRun(segments, run, firstIndex, lastIndex, true);
}

void SadContext::appendRun(SegmentList& segments, const VoicedRun& run, std::int32_t firstIndex,
                           std::int32_t lastIndex, bool newSegment) const {
  // Pushing first lets the code below use back() for both cases.
  if (newSegment) {
    segments.tracks.emplace_back();
    segments.levels.push_back(0.0);
    segments.count = segments.count + 1;
  }
  const double previousLevel = segments.levels.back();
  const std::int32_t margin = kRunSpan / hop;
  const std::int32_t lo = firstIndex > margin ? firstIndex - margin : 0;
  // hi is exclusive: with hop 160 the margin is 4, so indices 10 to 50 of 52 entries copy 6 to 51.
  const std::int32_t hi = lastIndex + margin < run.length() ? lastIndex + margin : run.length();
  SegmentTrack& track = segments.tracks.back();
  double sum = 0.0;
  for (std::int32_t i = lo; i < hi; ++i) {
    track.energies.push_back(run.energies[i]);
    track.scores.push_back(run.scores[i]);
    track.f0s.push_back(run.f0s[i]);
    sum = sum + run.energies[i];
  }
  // A new segment's previous level is 0.0; each merge weights older runs down again.
  segments.levels.back() = (sum / static_cast<double>(hi - lo) + previousLevel) * kLevelWeight;
}

}  // namespace korvanel
