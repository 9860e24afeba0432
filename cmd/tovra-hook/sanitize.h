// Cleaning of text that comes from outside the hook program (the daemon, a
// reviewer, the agent's own payload) before it is shown to the agent or on a
// terminal: control, bidi and other hidden characters never pass raw, and no
// text can pose as one of this program's own "Tovra:" lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovra::hook {

// "…(truncated)", 14 bytes.
inline constexpr std::string_view kSanitizeTruncated = "\xe2\x80\xa6(truncated)";

// Bounds and cleans daemon text: at most 4*limit bytes are looked at; each
// run of tabs and space separators becomes one space; every hidden or
// control character (line breaks included) and every invalid byte becomes
// U+FFFD; DefangOurPrefix is applied; a result over `limit` bytes (or an
// input that was cut) loses whole characters from its end and gains
// kSanitizeTruncated, so it may be up to limit + 14 bytes. Not trimmed.
std::string SanitizeUntrusted(std::string_view text, std::size_t limit);
// SanitizeUntrusted with the limit 300.
std::string SanitizeForPrompt(std::string_view text);

// Replaces the colon of every spelling of the product word followed by a
// colon (capitals, full-width letters, combining marks, blanks before the
// colon) by U+FFFD. A text without one is returned unchanged.
std::string DefangOurPrefix(std::string_view text);
// When the product word and then a colon are spelt from byte `pos`, the byte
// span [first, second) of the colon character.
std::optional<std::pair<std::size_t, std::size_t>> MatchOurToken(std::string_view text, std::size_t pos);
// How a character reads: ASCII lower-cased; anything else its compatibility
// decomposition without nonspacing and enclosing marks, lower-cased.
std::string ReadsAs(char32_t c);

// Cleans reviewer and daemon text by characters: at most `limit` characters
// are written; invalid bytes are dropped; each run of tabs and space
// separators becomes one space; hidden and control characters are dropped,
// or written as U+FFFD when `keep_hidden_as_mark`; '"' becomes '\''. The
// result is trimmed and passed through DefangOurPrefix.
std::string SanitizeRunes(std::string_view text, std::size_t limit, bool keep_hidden_as_mark);
// SanitizeRunes with hidden characters dropped.
std::string SanitizeHoldText(std::string_view text, std::size_t limit);
// SanitizeRunes with hidden characters shown as U+FFFD.
std::string SanitizeVerdictText(std::string_view text, std::size_t limit);

}  // namespace tovra::hook
