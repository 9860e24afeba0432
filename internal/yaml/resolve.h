// The types that plain (unquoted, untagged) scalars read as: YAML 1.2's core
// schema as the tree's configuration readers have always read it, with the
// YAML 1.1 integer forms (0777 octal, underscores) and dates kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::yaml {

inline constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

// "!!null" for "", "~", "null", "Null", "NULL"; "!!bool" for true/false in
// lower, title or upper case; "!!int", "!!float", "!!timestamp" for numbers
// and dates; "!!merge" for "<<"; "!!str" for everything else.
std::string_view ResolvePlain(std::string_view text);

// "tag:yaml.org,2002:x" as "!!x"; any other tag unchanged.
std::string ShortTag(std::string_view tag);

// The value of a plain integer: optional sign, then decimal, 0x hex, 0o or
// leading-0 octal, or 0b binary, underscores ignored; nullopt when the text
// is not such an integer or is outside the range of int64_t.
std::optional<int64_t> ParseInt(std::string_view text);

// YAML 1.1's boolean words that the readers also take for a boolean field:
// y, yes, on (true) and n, no, off (false) in lower, title or upper case.
std::optional<bool> ParseOldBool(std::string_view text);

}  // namespace tovra::yaml
