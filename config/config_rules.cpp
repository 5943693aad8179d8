/*
 * Checks a SadConfig field by field and throws ConfigError at the first one refused, so a caller
 * hears of one bad field at a time. The order matters: f0Max's lower bound is built from an f0Min
 * already accepted, and f0Step comes last because its bounds divide a range that must be positive.
 */
#include "config/config_rules.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "config/analysis_constants.h"

namespace korvanel {
namespace {

inline constexpr std::int32_t kLowestF0 = 1;
inline constexpr auto kHighestF0 = static_cast<std::int32_t>(kBandEdgeHz);

// Without a precision, to_chars writes the fewest digits that read back as the same double, which
// fit in 32 characters. It adds no terminator, so result.ptr marks the end.
std::string shortest(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void requireFixed(const char* field, std::int32_t value, std::int32_t fixed) {
  if (value != fixed) throw ConfigError(field, std::to_string(fixed), std::to_string(value));
}

void requireInRange(const char* field, std::int32_t value, std::int32_t lo, std::int32_t hi,
                    const std::string& why = "") {
  if (value < lo || value > hi) {
    throw ConfigError(field, "an integer from " + std::to_string(lo) + " to " + std::to_string(hi) + why,
                      std::to_string(value));
  }
}

}  // namespace

// The base is initialised before the members, so the message is built while the parameters still
// hold their text.
ConfigError::ConfigError(std::string field, std::string requirement, std::string value)
    : std::invalid_argument(field + " must be " + requirement + ", got " + value),
      field_(std::move(field)),
      requirement_(std::move(requirement)),
      value_(std::move(value)) {}

void validateConfig(const SadConfig& config) {
  const SadConfig shipped;
  requireFixed("sampleRate", config.sampleRate, shipped.sampleRate);
  requireFixed("halfSize", config.halfSize, shipped.halfSize);
  requireFixed("hop", config.hop, shipped.hop);
  if (!std::isfinite(config.energyThreshold) || !(config.energyThreshold > 0.0)) {
    throw ConfigError("energyThreshold", "a finite number greater than 0", shortest(config.energyThreshold));
  }
  if (!std::isfinite(config.scoreThreshold) || !(config.scoreThreshold >= 0.0)) {
    throw ConfigError("scoreThreshold", "a finite number of at least 0", shortest(config.scoreThreshold));
  }
  requireInRange("f0Min", config.f0Min, kLowestF0, kHighestF0 - 1);
  requireInRange("f0Max", config.f0Max, config.f0Min + 1, kHighestF0, " (above the lowest fundamental)");
  // (f0Max - f0Min) / f0Step candidates, truncated: from 1 up to MaxCandidates.
  const std::int32_t range = config.f0Max - config.f0Min;
  // The lower bound is the smallest step that keeps the truncated count within MaxCandidates: the
  // shipped range of 480 gives 480 / 97 + 1 = 5, and 480 / 5 = 96, where a step of 4 would give
  // 120.
  requireInRange("f0Step", config.f0Step, range / (MaxCandidates + 1) + 1, range,
                 " for this fundamental range (1 to " + std::to_string(MaxCandidates) + " candidates)");
}

}  // namespace korvanel
