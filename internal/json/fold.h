// Case-insensitive key matching for record fields: the one fold
// of textfmt (ASCII letters upper-cased, every other rune the upper case of
// its lower case, invalid UTF-8 as U+FFFD a byte).
#pragma once

#include <string>
#include <string_view>

#include "internal/textfmt/fold.h"

namespace tovra::json {

// The folded form of a key; two keys match when their folded forms are equal.
inline std::string FoldName(std::string_view key) { return textfmt::FoldName(key); }

// FoldName(a) == FoldName(b), without allocating for ASCII input.
inline bool EqualFold(std::string_view a, std::string_view b) { return textfmt::EqualFold(a, b); }

}  // namespace tovra::json
