#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovra/entry.h"

namespace tovra::cmd {

// A "--token" argument (or "--token=...") would show the token in ps to every
// local user for as long as the process runs: such a command line is refused
// with exit code 2. Returns the exit code when refused.
std::optional<int> RefuseTokenArgv(std::string_view word, const std::vector<std::string>& args, Streams& io);

}  // namespace tovra::cmd
