// Escaping that keeps one log message on one physical line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra::log {

// Returns s with every control character written as visible text, so that no
// text, however hostile, can start a new physical line or steer a terminal:
//   line feed "\n", carriage return "\r", tab "\t";
//   other C0 controls and DEL as "\xNN" (lowercase hexadecimal);
//   C1 controls (U+0080 to U+009F) as "\u00NN";
//   bytes that are not part of valid UTF-8 as "\xNN".
// Valid UTF-8 text, backslashes included, passes unchanged.
std::string EscapeControls(std::string_view s);

// Appends EscapeControls(s) to out.
void AppendEscaped(std::string& out, std::string_view s);

// The length of the valid UTF-8 sequence at the start of s, or 0 when s is
// empty or starts with a byte that does not begin a valid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t ValidUtf8Length(std::string_view s);

// The largest n <= max such that s[0, n) does not end inside a UTF-8 sequence.
size_t Utf8CutPoint(std::string_view s, size_t max);

}  // namespace tovra::log
