// Durations written and read as Go's time package does: "0s", "1.5µs",
// "1m0s", "1h2m3.5s". Output is compared byte for byte with Go's
// texts, so these are exact ports, not approximations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::textfmt {

// Go's time.Duration.String. The micro sign is U+00B5; the most negative
// value prints "-2562047h47m16.854775808s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: an optional sign, then one or more decimal numbers
// each with an optional fraction and a unit (ns, us, µs (U+00B5 or U+03BC),
// ms, s, m, h), or the lone "0". Errors carry Go's texts, e.g.
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "7d"`; out of range is invalid too.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The quoting Go's time package uses in its own error texts: "..." with '"'
// and '\' escaped and every byte below 0x20 or above 0x7f as \xNN.
std::string QuoteTimeText(std::string_view s);

}  // namespace tovra::textfmt
