// The command comparison of a process start: whether the started program is
// one of a small set of network, encoding and interpreter tools that the
// declared shell command does not name anywhere a command word stands. Also
// the shell-lite reader that pulls the program names out of a declared
// command, and the cap on argument-vector labels.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/divergence/intents.h"
#include "internal/divergence/result.h"

namespace tovra::divergence {

inline constexpr std::size_t kArgvLabelCap = 16384;
inline constexpr std::string_view kTruncatedMarker = "…[truncated]";

std::optional<Result> CheckCommandExec(const DeclaredIntent* intent, std::string_view exe,
                                       const std::vector<std::string>& argv);
// The lower-cased base name; empty for an empty path.
std::string ExecBasename(std::string_view path);
// The program names a (lower-cased) command runs.
std::set<std::string> CommandNames(std::string_view command);
// The plain-text segments a command's words stand in.
std::vector<std::string> CommandSegments(std::string_view command);
std::string JoinArgvCapped(const std::vector<std::string>& argv);
// At most 16384 bytes, cut on a character boundary, then the marker.
std::string CapArgvLabel(std::string_view label);

}  // namespace tovra::divergence
