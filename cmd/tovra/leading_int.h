// The port words of the commands that talk to a running daemon: a decimal
// integer scanned from the start of a word.
#pragma once

#include <string_view>

#include "internal/errors/error.h"

namespace tovra::cmd {

// An optional sign, then digits; what follows the digits is ignored. No
// digit: "expected integer"; past 1,000,000,000: "value out of range".
Result<int> LeadingInt(std::string_view word);

}  // namespace tovra::cmd
