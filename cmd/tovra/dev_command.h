// `tovra dev`: the developers' command. smoke checks a running daemon's local
// API; extension builds and locates the network-extension package (and stops
// at its install step on this build); pipeline pushes the current branch;
// daemon is retired and says so.
#pragma once

#include <string>
#include <vector>

#include "cmd/tovra/entry.h"
#include "internal/errors/error.h"

namespace tovra::cmd {

// The words after "dev". Exit codes as each subcommand gives them.
int RunDev(const std::vector<std::string>& args, Streams& io);

// The smoke test's API base after its arguments: "http://127.0.0.1:<port>",
// or the refusal.
Result<std::string> SmokeArgs(const std::vector<std::string>& args);

}  // namespace tovra::cmd
