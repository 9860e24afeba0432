// How a configuration value may appear in a message. Configuration files hold
// tokens; a value reaches a log line, command output or the health record only
// through Show. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovra::configtext {

// The value itself when it is empty, a single word of 1 to 12 ASCII letters, a
// number of 1 to 10 ASCII digits, or a placeholder that a redaction already
// produced (so Show(Show(v)) == Show(v)); otherwise "<N bytes, not shown>"
// with its length in bytes.
std::string Show(std::string_view value);

// The placeholder that stands for a value shortened by its reader to 7 bytes
// and three dots.
inline constexpr std::string_view kMoreThanTenBytes = "<more than 10 bytes, not shown>";

}  // namespace tovra::configtext
