// Text operations the approval prompt's parts share. Characters are Unicode
// code points throughout; pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/promptsummary/masker.h"

namespace tovra::promptsummary {

// One clean line out of prose an agent or a transcript wrote: escapes and
// C1 sequences, invalid bytes, controls, hidden and bidirectional characters
// dropped, white space collapsed, masked when a masker is given, then Field.
std::string Prose(std::string_view text, std::int64_t max, const Masker* masker);

struct RuneSpan {
  std::size_t start = 0, end = 0;  // code points, end exclusive
};
// The first case-insensitive occurrence of needle in text, in code points.
std::optional<RuneSpan> RuneSpanFold(std::string_view text, std::string_view needle);
// Equal under Unicode simple case folding.
bool RuneEqualFold(char32_t a, char32_t b);

struct Capped {
  std::string text;
  bool cut = false;
};
// At most max code points, cut before a space among the last 20 positions
// when there is one, ending in "…".
Capped CapRunes(std::string_view text, std::int64_t max);

// The readable title of a rule id ("acme.block-curl" gives "Block curl").
std::string HumaniseRuleID(std::string_view id);

// "mcp__server__tool" gives {"server", "tool"}.
std::pair<std::string, std::string> McpParts(std::string_view tool);

// "a", "a and b", "a, b and c".
std::string JoinAnd(const std::vector<std::string>& items);
// "1 file", "2 files", "0 files".
std::string Plural(std::int64_t n, std::string_view word);
// The first character upper-cased.
std::string CapFirst(std::string_view text);

// Byte offset in text of the first case-insensitive occurrence of needle
// (both lower-cased), or none; an empty needle gives none.
std::optional<std::size_t> IndexFold(std::string_view text, std::string_view needle);

// The non-empty parts joined by " · ", cut to max characters the way Field
// cuts (whole clusters; Field's escape tokens stay whole).
Capped JoinCapped(std::int64_t max, const std::vector<std::string>& parts);
// Length of the Field escape token at the start of s, or 0.
std::size_t EscTokenLen(std::string_view s);

}  // namespace tovra::promptsummary
