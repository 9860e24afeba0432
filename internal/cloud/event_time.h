// The point in time of a cloud event, with the zone it was read in. A plain
// time_point cannot hold the times an event may carry when it was decoded
// from outside (years beyond 2262 or before 1677, zone offsets), and the
// encoder must be able to tell those apart from the times it can write.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/errors/error.h"

namespace tovra::cloud {

// A time the event encoder cannot write: its local year (after the zone
// offset) lies outside 0 to 9999, or its zone is 24 hours or more from UTC.
inline constexpr Sentinel kErrTimeOutOfRange{"time out of range"};

struct EventTime {
  std::int64_t unix_seconds = 0;
  // 0 to 999999999; values outside carry into unix_seconds when written.
  std::int32_t nanos = 0;
  // Zone offset east of UTC in seconds; 0 is written "Z", any other as
  // "+hh:mm" or "-hh:mm" (seconds of the offset are not written).
  std::int32_t utc_offset_seconds = 0;

  static EventTime FromTimePoint(std::chrono::system_clock::time_point t);
  static EventTime Now();

  bool operator==(const EventTime&) const = default;
};

// Appends the RFC 3339 text with up to nine fraction digits (trailing zeros,
// and the point when none remain, dropped), without quotes. Fails with
// kErrTimeOutOfRange, leaving out unchanged.
Status AppendEventTime(std::string* out, const EventTime& t);
Result<std::string> FormatEventTime(const EventTime& t);

// The length of the text AppendEventTime would write, computed without
// writing it; 0 when the time is out of range.
std::size_t EventTimeLength(const EventTime& t);

}  // namespace tovra::cloud
