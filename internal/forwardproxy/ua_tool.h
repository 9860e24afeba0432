// What a caller's User-Agent says: the coding tool it names, and the Claude
// Code version of a claude-cli User-Agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra::forwardproxy {

// The tool word of a User-Agent: the first row of the tool table found in it
// (lower-cased), else its product token (text before the first '/', trimmed,
// 1 to 30 bytes, no space or parenthesis) unless it is a browser's.
std::optional<std::string> ParseToolFromUA(std::string_view user_agent);

struct ClaudeCodeVersion {
  int major = 0, minor = 0, patch = 0;

  // False for the all-zero version (nothing recognised).
  bool Known() const { return major != 0 || minor != 0 || patch != 0; }
  bool AtLeast(const ClaudeCodeVersion& min) const;
  std::string String() const;
};

// "claude-cli/<major>.<minor>.<patch>" up to the first space, each part 1 to
// 6 digits; anything else is the all-zero version.
ClaudeCodeVersion ParseClaudeCodeVersion(std::string_view user_agent);

}  // namespace tovra::forwardproxy
