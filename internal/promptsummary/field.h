// The one gate through which agent-supplied text becomes a line of an
// approval prompt: every character that would not display as itself becomes a
// visible marker, blanks collapse, and the line is cut to a number of
// characters at a grapheme-cluster boundary. Pure functions, safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::promptsummary {

// One display unit each: a grapheme cluster of kept text, or a whole marker.
using Clusters = std::vector<std::string>;

struct FieldResult {
  std::string text;
  bool changed = false;  // something was replaced by a marker
  bool cut = false;      // the text was shortened (it ends in "…")
};

// Sanitize, then Render to at most max code points (the "…" included).
FieldResult Field(std::string_view text, std::int64_t max);

struct Sanitized {
  Clusters units;
  bool changed = false;
};
Sanitized Sanitize(std::string_view text);

struct Rendered {
  std::string text;
  bool cut = false;
};
// The units joined; when they hold more than max code points, the longest
// prefix of whole units within max - 1, trailing spaces removed, then "…".
Rendered Render(const Clusters& units, std::int64_t max);

// Offset just past the escape sequence whose ESC byte lies just before i.
// A control string (DCS, SOS, OSC, PM, APC) without its terminator ends
// right after its introducer: what follows it is shown, not swallowed.
std::size_t SkipEscape(std::string_view text, std::size_t i);

// Offset just past the sequence of the 8-bit introducer cp whose encoding
// ends just before i (same rule for unterminated control strings).
std::size_t SkipC1(std::string_view text, std::size_t i, char32_t cp);

// The number of code points of s (an invalid byte counts one).
std::size_t CountRunes(std::string_view s);

// True for the six C1 introducers that open a sequence or control string.
bool IsC1Introducer(char32_t cp);

inline constexpr std::string_view kEllipsis = "\u2026";
inline constexpr std::string_view kEscMarker = "\u241B";

}  // namespace tovra::promptsummary
