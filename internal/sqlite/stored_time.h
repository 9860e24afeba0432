// Stored times are RFC 3339 texts written with different fraction widths, so
// their texts do not sort as their times. SQL reads them through the
// deterministic function stored_time_ns(text): nanoseconds since the Unix
// epoch (clamped to the int64 range), or NULL for a text that does not parse.
// Order and compare through it (or through ParsedTimeNs in C++), never through
// the raw text.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::sqlite {

std::optional<int64_t> ParsedTimeNs(std::string_view text);
int64_t TimeNs(std::chrono::system_clock::time_point t);

// Registers stored_time_ns(text) on the connection (every Pool connection has it).
void RegisterStoredTimeNs(sqlite3* db);

}  // namespace tovra::sqlite
