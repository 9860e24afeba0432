// The file-telemetry stage's modes and settings record, with its defaults and
// bounds. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/filetelemetry/config_error.h"

namespace tovra::filetelemetry {

// A stage's mode: one of kOff, kShadow or kEnforce.
using Mode = std::string;
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kShadow = "shadow";
inline constexpr std::string_view kEnforce = "enforce";

// "off" and "enforce" give themselves, "shadow" and "" give "shadow"; any
// other text fails with
//   file_telemetry mode must be exactly "off", "shadow" or "enforce", got "<text>"
// and the stage then runs as kShadow. No trimming or case folding. The text
// is quoted as written: callers that show the error pass it through the
// configuration value display first.
Result<Mode> ParseMode(std::string_view text);

struct Config {
  Mode noise_filter;
  Mode aggregation;
  Mode kernel_mute;
  int64_t prefix_depth = 0;
  std::chrono::nanoseconds window{0};
  int64_t max_prefixes = 0;
  int64_t max_live_keys = 0;
  int64_t sample_paths = 0;
  int64_t max_distinct_paths = 0;
  std::vector<ConfigError> config_errors;  // the refusals to report

  bool operator==(const Config&) const = default;
};

// All three modes "shadow", prefix depth 3, a 60-second window, 256 prefixes,
// 16384 live keys, 5 sample paths, 1024 distinct paths, no refusals.
Config DefaultConfig();

// The first failed bound, in field order: modes must parse and be non-empty,
// prefix depth 1..16, window 1..300 seconds, max prefixes 1..65536, max live
// keys >= 1, sample paths 0..64, max distinct paths >= 1.
Status Validate(const Config& config);

}  // namespace tovra::filetelemetry
