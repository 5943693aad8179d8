// feedGroup: many streams, each its own chunk, fed as one call.
//
// Every stream is checked first (usable, room for its chunk: what feed()
// refuses); one refusal throws before any stream takes its chunk. Then the
// streams are fed in order, `found` getting each one's segments. A stream
// that fails while fed (std::bad_alloc) ends the call: its exception
// propagates, `found` holds the segments of the streams before it (so that
// none is lost), the failed stream is unusable and those after it have taken
// nothing. The streams must be distinct, and no other thread may use them
// meanwhile (the Python binding locks them).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "streaming/speech_stream.h"

namespace korvanel {

// Throws std::invalid_argument, taking nothing, unless there is one chunk per stream.
void feedGroup(std::span<SpeechStream* const> streams, std::span<const std::span<const std::int16_t>> chunks,
               std::vector<std::vector<StreamSegment>>& found);

}  // namespace korvanel
