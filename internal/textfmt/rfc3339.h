// Times written and read as RFC 3339 in UTC: whole seconds, or seconds with
// a trimmed fraction of up to nine digits, and the lenient reading below.
//
// A std::chrono::system_clock::time_point here counts nanoseconds, so it
// covers the years 1677 to 2262; texts outside that span parse with
// ParseRFC3339Unix only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::textfmt {

// A parsed text outside the span of system_clock::time_point.
inline constexpr Sentinel kErrTimeOutOfRange{"time out of range"};

// "2006-01-02T15:04:05Z": UTC, whole seconds (the fraction is dropped, not
// rounded).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// Up to nine fraction digits with trailing zeros trimmed,
// no point at all when the fraction is zero ("2006-01-02T15:04:05.5Z").
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// Exactly `digits` fraction digits (0..9; outside that range it is clamped),
// trailing zeros kept: FormatRFC3339Fixed(t, 3) gives
// "2006-01-02T15:04:05.120Z".
std::string FormatRFC3339Fixed(std::chrono::system_clock::time_point t, int digits);

// Seconds and nanoseconds since the Unix epoch, for the full year range.
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanos = 0;  // 0..999999999
};

// Parses RFC 3339 leniently: "YYYY-MM-DDTHH:MM:SS" (a one-digit hour is read too),
// an optional fraction after '.' or ',' (any number of digits, those past the
// ninth ignored), then "Z" or "+hh:mm"/"-hh:mm". Years 0000-9999. Errors carry
// texts such as `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot
// parse "x" as "2006"` or `parsing time "...": month out of range`.
Result<UnixTime> ParseRFC3339Unix(std::string_view s);
// The same, as a time point; a valid text outside 1677..2262 fails with
// kErrTimeOutOfRange.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace tovra::textfmt
