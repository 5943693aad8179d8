// validateConfig: the analysis configurations the detector accepts.
//
// The shipped SadConfig{} passes. The tunable fields and their ranges:
//   energyThreshold  finite, > 0 (a frame of zero energy, or one that was not
//                    measured, must never be scored)
//   scoreThreshold   finite, >= 0
//   f0Min            1 .. 3999 Hz
//   f0Max            f0Min + 1 .. 4000 Hz (harmonics are probed up to 4000 Hz)
//   f0Step           such that the range holds 1 .. 96 candidates
//                    ((f0Max - f0Min) / f0Step, truncated)
// sampleRate, halfSize and hop are fixed at 16000, 1024 and 128: the
// segmentation's distances are counted in samples of 16 kHz audio and every
// tool feeds the detector 16 kHz samples.
//
// A refused configuration throws ConfigError (a std::invalid_argument) that
// names the field, the allowed range and the value given.
#pragma once

#include <stdexcept>
#include <string>

#include "config/sad_config.h"

namespace korvanel {

class ConfigError : public std::invalid_argument {
 public:
  // what(): "<field> must be <requirement>, got <value>".
  ConfigError(std::string field, std::string requirement, std::string value);

  const std::string& field() const { return field_; }
  const std::string& requirement() const { return requirement_; }
  const std::string& value() const { return value_; }

 private:
  std::string field_;
  std::string requirement_;
  std::string value_;
};

void validateConfig(const SadConfig& config);

}  // namespace korvanel
