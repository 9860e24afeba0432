// The two lanes on which libraries log into the program's destination.
//
// Libraries have no common log channel in this language; each library's own
// log hook (gRPC's log function, for example) is bound to one of the entry
// points below. Until RouteStdLoggers runs, the lanes write to standard error
// without their tag, as the libraries would on their own; after it, through a
// LaneWriter into the current destination. Lines on the lanes bypass the
// level, the ring of recent lines and the lost-line count.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/log/log.h"

namespace tovra::log {

inline constexpr std::string_view kSlogTag = "tovra:slog ";
inline constexpr std::string_view kStdlogTag = "tovra:stdlog ";

// A writer that is nothing but its tag: Write sends the tag and the bytes to
// the current destination in one write and reports the count of the given
// bytes (without the tag); on failure it reports the destination's error.
class LaneWriter {
 public:
  explicit LaneWriter(std::string tag) : tag_(std::move(tag)) {}
  Result<size_t> Write(std::string_view bytes) const;
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
};

// One attribute of a structured record.
struct Attr {
  std::string key;
  std::string value;
};

// A structured record in key=value form, ending with a line feed:
//   time=2024-05-01T14:30:00.250+02:00 level=INFO msg="some text" key=value
// The time is local, with milliseconds. A key or value that is empty or holds
// a blank, '=', '"', a control character or any non-ASCII byte is written
// double-quoted with backslash escapes.
std::string FormatSlogRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                             std::span<const Attr> attrs);

// A plain library line: local "YYYY/MM/DD HH:MM:SS ", the message with its
// control characters escaped (one trailing line feed dropped first), "\n".
std::string FormatStdLogLine(std::chrono::system_clock::time_point t, std::string_view msg);

// The structured lane: records below info are dropped. Returns the write's error.
Status SlogRecord(Level level, std::string_view msg, std::span<const Attr> attrs = {});
// The plain lane.
Status StdLog(std::string_view msg);

// Whether RouteStdLoggers has run.
bool StdLoggersRouted();

}  // namespace tovra::log
