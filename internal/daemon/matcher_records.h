// The matcher-records switch: the configuration key "matcher_records" ("on"
// or "true", "off" or "false"), read once at start; off by default. The
// records themselves live in the matcher package; the hook intake stamps
// frames through the hub's MatcherRecords.
#pragma once

#include <string_view>

#include "internal/errors/error.h"
#include "internal/intent/matcher/records.h"

namespace tovra::daemon {

// The switch from the configuration file (config.yaml of the configuration
// folder when path is empty). A missing file is off without error.
Result<bool> MatcherRecordsEnabledFromFile(std::string_view path);

// Reads the switch and sets it. An error is one log line and leaves matcher
// records off ("matcher records: <error>; staying OFF"); on, it logs its ON
// line.
void InitMatcherRecords(matcher::MatcherRecords& records, std::string_view config_file);

}  // namespace tovra::daemon
