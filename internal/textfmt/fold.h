// Case-insensitive comparison of names (JSON keys, host names): each rune
// folded to the upper case of its lower case.
#pragma once

#include <string>
#include <string_view>

namespace tovra::textfmt {

// The folded form of a name: ASCII letters upper-cased; every other rune
// mapped to the upper case of its lower case (simple mappings, Unicode 15), so
// "K" (U+212A KELVIN SIGN) and "ſ" (U+017F LONG S) fold to "K" and "S";
// invalid UTF-8 folds to U+FFFD a byte. Two names match case-insensitively
// when their folded forms are equal.
std::string FoldName(std::string_view name);

// FoldName(a) == FoldName(b), without allocating for ASCII input.
bool EqualFold(std::string_view a, std::string_view b);

// Lower case by the simple Unicode mappings, as the shell analyser folds the
// programs of its command words; an invalid byte reads as U+FFFD.
std::string LowerUnicode(std::string_view s);

}  // namespace tovra::textfmt
