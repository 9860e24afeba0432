// The input recorder's status, shown in the daemon's health record under
// "input_recorder". A build without a recorder reports its state word and
// zero counters.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/json/writer.h"

namespace tovra::inputrec {

struct RecorderStats {
  std::string state;
  std::string chain_id;
  std::string last_error;  // left out of the JSON when empty
  std::uint64_t enqueued = 0;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  std::uint64_t dropped_bytes = 0;
  std::map<std::string, std::uint64_t> void_reasons;  // left out when empty
  std::int64_t segments = 0;
  std::int64_t bytes = 0;
  std::int64_t trash_pending_bytes = 0;
  std::int64_t trash_stuck_bytes = 0;
  bool deleter_stalled = false;

  // Writes the status as one JSON object, keys in their fixed order ("state"
  // first, "deleter_stalled" last) and the reasons sorted, into a writer
  // positioned for a value (for example after a Key of the health record).
  void WriteJson(json::Writer& w) const;
  // The object alone, compact and HTML-safe.
  std::string ToJson() const;
};

}  // namespace tovra::inputrec
