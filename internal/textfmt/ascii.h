// ASCII case mapping for names and words that are ASCII by definition (flag
// values, tool names, account names, file endings).
#pragma once

#include <string>
#include <string_view>

namespace tovra::textfmt {

// s with A-Z lower-cased and every other byte as it is (C's tolower in the
// "C" locale).
std::string LowerASCII(std::string_view s);

// True when a and b are equal ignoring the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace tovra::textfmt
