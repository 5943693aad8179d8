#include "pipeline/do_sad.h"

#include "pipeline/detect_speech.h"
#include "pipeline/sad_context.h"
#include "simd/kernel_isa.h"

namespace korvanel {
namespace {

// Publishes a context for the duration of one detection and withdraws it on
// every way out.
class CurrentContextScope {
 public:
  explicit CurrentContextScope(SadContext& context) { currentContext = &context; }
  ~CurrentContextScope() { currentContext = nullptr; }
  CurrentContextScope(const CurrentContextScope&) = delete;
  CurrentContextScope& operator=(const CurrentContextScope&) = delete;
};

}  // namespace

SegmentList runDetection(std::span<const std::int16_t> samples, std::int32_t limit, FrameTrace* trace,
                         DetectionPath path) {
  requireLimitWithin(samples.size(), limit);
  activeKernelIsa();  // a kernel forced from the environment that cannot run is refused here, by name
  currentConfig = SadConfig{};
  const SadConfig config = currentConfig;
  SadContext context(config);
  context.path = path;
  CurrentContextScope scope(context);
  return detectSegments(samples, limit, trace);
}

Int32Array reduceSegments(const SegmentList& segments) {
  const std::int32_t n = segments.count;
  if (n == 0) return {0};
  // 64-bit so that long loud inputs cannot overflow; truncated after every
  // addition, so the sum is that of the levels' integer parts.
  std::int64_t sum = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    sum = static_cast<std::int64_t>(static_cast<double>(sum) + segments.levels[i]);
  }
  const auto mean = static_cast<std::int32_t>(sum / n);
  return {segments.starts.front(), segments.ends[n - 1], mean};
}

Int32Array do_sad(std::span<const std::int16_t> samples, std::int32_t limit) {
  return reduceSegments(runDetection(samples, limit));
}

Int32Array do_sad(const std::vector<std::int16_t>& samples, std::int32_t limit) {
  return do_sad(std::span<const std::int16_t>(samples), limit);
}

}  // namespace korvanel
