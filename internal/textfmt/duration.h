// Durations in this system's written form: "0s", "1.5µs", "1m0s",
// "1h2m3.5s". Peers and stored files compare these texts byte for byte, so
// writing and reading follow the exact rules below, not approximations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::textfmt {

// The written form: hours, minutes and seconds with the fraction trimmed
// ("1h2m3.5s", "1m0s"), or one sub-second unit below a second ("1.5µs",
// "250ms"), "0s" for zero. The micro sign is U+00B5; the most negative
// value prints "-2562047h47m16.854775808s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads the written form: an optional sign, then one or more decimal numbers
// each with an optional fraction and a unit (ns, us, µs (U+00B5 or U+03BC),
// ms, s, m, h), or the lone "0". Errors read, e.g.
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "7d"`; out of range is invalid too.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The quoting of the duration and time error texts: "..." with '"'
// and '\' escaped and every byte below 0x20 or above 0x7f as \xNN.
std::string QuoteTimeText(std::string_view s);

}  // namespace tovra::textfmt
