// A simple, fast splitter of shell lines for the approval prompt: simple
// commands with their raw tokens and byte spans, so the prompt can point back
// into the exact characters the user sees. Never fails; broken quoting is a
// reason, not an error.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::promptsummary {

struct SimpleCmd {
  std::int64_t start = -1;  // first byte of the segment
  std::int64_t end = 0;     // the separator's offset, the input's end, or past the last heredoc line
  std::vector<std::string> toks;  // as written (quotes, backslashes, substitutions kept), at most 64
  bool after_pipe = false, before_pipe = false, heredoc = false;
};

struct SplitResult {
  std::vector<SimpleCmd> cmds;   // at most 4096
  std::set<std::string> opaque;  // "parse_failed", "cap"
  bool indirect = false;         // $( ), backticks, <( ) or >( )
};

inline constexpr std::size_t kMaxSegmentTokens = 64;
inline constexpr std::size_t kMaxSegments = 4096;

SplitResult SplitShell(std::string_view command);

// Index of the program word behind keywords, assignments, redirections and
// wrapper programs, or -1.
int Program(const std::vector<std::string>& toks);

bool IsRedirection(std::string_view tok);
bool IsAssignment(std::string_view tok);
// Every single quote, double quote and backslash removed.
std::string Unquote(std::string_view text);
// The part after the last "/" once trailing slashes are gone; "/" for only
// slashes, "." for an empty text.
std::string BaseName(std::string_view word);

}  // namespace tovra::promptsummary
