// Prefilter windows and the neighbourhood test shared by the passes: a
// rule's expression runs only inside short stretches of the text where its
// kind of value can stand at all, and context or test words are looked for
// only in the 300 bytes on either side of a hit.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/classify/candidate.h"

namespace re2 {
class RE2;
}

namespace tovra::classify {

// Ascending, never touching or overlapping, clamped to the text.
using Window = Range;

// Bytes searched on each side of a hit by InWindow.
inline constexpr std::size_t kNearBytes = 300;

// True when pattern matches anywhere in the up to 300 bytes before start, or
// else in the up to 300 bytes after end; each stretch is searched by itself
// (its edges are text edges for \b) and the hit's own bytes never are. A
// null pattern gives false.
bool InWindow(std::string_view text, std::size_t start, std::size_t end, const re2::RE2* pattern);

// The test-word pattern "(?i)\b(test|example|sample|dummy|fake|fixture|placeholder|lorem)\b",
// compiled once for the process.
const re2::RE2& TestWords();

// True when a test word lies near [start, end) (the demotion of every pass).
bool Demoted(std::string_view text, std::size_t start, std::size_t end);

// Runs of digit-ish bytes (digits, space, "(", ")", "+", "-", ".") holding at
// least min_digits digits, each widened by padding bytes on both sides,
// merged where they touch or overlap.
std::vector<Window> DigitWindows(std::string_view text, std::size_t min_digits, std::size_t padding);

// [i - padding, i + padding) around every occurrence of byte b, merged.
std::vector<Window> ByteWindows(std::string_view text, char b, std::size_t padding);

// [i - 2, i + reach) at every i where two capital letters A-Z are followed by
// two digits, merged.
std::vector<Window> IbanWindows(std::string_view text, std::size_t reach);

}  // namespace tovra::classify
