// The log lines of the hook intake. Every line here is a plain library line
// (the "tovra:stdlog " lane once the daemon routes it); a line that a hostile
// or broken peer can make repeat goes through Throttled, and every text a peer
// supplied goes through LogSafe first.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/clock/clock.h"

namespace tovra::hooklog {

// Interval of Throttled, per format string.
inline constexpr std::chrono::seconds kThrottleInterval{10};

// The text made safe for one log line: returned unchanged when it holds no
// control character (U+0000..U+001F, U+007F..U+009F), invalid UTF-8
// included; otherwise rebuilt rune by rune with "\n", "\r", "\t", other
// controls as "\xNN" (lowercase hex of the code point) and each invalid byte
// as U+FFFD. Nothing is cut.
std::string LogSafe(std::string_view s);

// Writes one plain line, as it is.
void Line(std::string_view line);

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... args) {
  Line(fmt::vformat(f, fmt::make_format_args(args...)));
}

namespace detail {
// Admission of one line of the format `key`; the suppressed count when admitted.
bool Admit(std::string_view key, long long& suppressed);
}  // namespace detail

// A plain line limited to one per format string per 10 seconds. A line that
// passes after refused ones carries " (+N suppressed in the last 10s)".
// Throttles are kept for the life of the process, one per format string.
template <class... A>
void Throttled(fmt::format_string<A...> f, A&&... args) {
  const fmt::string_view fs = f;
  long long suppressed = 0;
  if (!detail::Admit(std::string_view(fs.data(), fs.size()), suppressed)) return;
  std::string line = fmt::vformat(f, fmt::make_format_args(args...));
  if (suppressed > 0) line += fmt::format(" (+{} suppressed in the last 10s)", suppressed);
  Line(line);
}

// Tests: every line goes to sink instead (null restores the lane), and the
// throttles are forgotten and rebuilt on clk (null: the system clock).
void SetSinkForTesting(std::function<void(std::string_view)> sink);
void ResetThrottlesForTesting(clock::Clock* clk);

}  // namespace tovra::hooklog
