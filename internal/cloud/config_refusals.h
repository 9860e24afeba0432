// The refusal list of the configuration loader: every setting that could not
// be read and runs at a fallback leaves one ConfigError here. The list keeps
// at most kMaxConfigRefusals records and only counts the rest, so a file full
// of mistakes cannot grow the health record or the log without bound.
#pragma once

#include <cstddef>
#include <vector>

#include "internal/filetelemetry/config_error.h"

namespace tovra::cloud {

using ConfigError = filetelemetry::ConfigError;

inline constexpr size_t kMaxConfigRefusals = 16;

class ConfigRefusals {
 public:
  // Keeps the refusal while fewer than kMaxConfigRefusals are kept, else
  // counts it in more().
  void Add(ConfigError refusal);

  // A copy of the kept refusals and, when more() is above 0, one summary
  // {"file", "file_telemetry", "", "", "<N> more refusals not shown"}.
  std::vector<ConfigError> Final() const;

  const std::vector<ConfigError>& entries() const { return entries_; }
  size_t more() const { return more_; }

  bool operator==(const ConfigRefusals&) const = default;

 private:
  std::vector<ConfigError> entries_;
  size_t more_ = 0;
};

}  // namespace tovra::cloud
