// Case-insensitive key matching as Go's encoding/json does it.
#pragma once

#include <string>
#include <string_view>

namespace tovra::json {

// The folded form of a key: ASCII letters upper-cased; every other character
// mapped to the upper case of its lower case (simple mappings, Unicode 15), so
// "K" (U+212A KELVIN SIGN) and "ſ" (U+017F LONG S) fold to "K" and "S";
// invalid UTF-8 folds to U+FFFD. Two keys match case-insensitively when their
// folded forms are equal.
std::string FoldName(std::string_view key);

// FoldName(a) == FoldName(b), without allocating for ASCII input.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tovra::json
