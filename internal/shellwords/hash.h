// The digest that identifies a command text in results and records.
#pragma once

#include <string>
#include <string_view>

namespace tovra::shellwords {

// SHA-256 of the bytes of text in lowercase hexadecimal (64 characters).
std::string CommandHash(std::string_view text);

}  // namespace tovra::shellwords
