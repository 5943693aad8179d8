/*
 * Checks all streams in one pass and feeds them in a second, collecting one result per stream.
 */
#include "streaming/stream_group.h"

#include <stdexcept>

namespace korvanel {

void feedGroup(std::span<SpeechStream* const> streams, std::span<const std::span<const std::int16_t>> chunks,
               std::vector<std::vector<StreamSegment>>& found) {
  if (streams.size() != chunks.size()) throw std::invalid_argument("a group takes one chunk per stream");
  for (std::size_t i = 0; i < streams.size(); ++i) streams[i]->checkFeed(chunks[i].size());
  // Reserved before any feeding, so that push_back need not allocate once a stream has given up
  // its segments.
  found.reserve(found.size() + streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) found.push_back(streams[i]->feed(chunks[i]));
}

}  // namespace korvanel
