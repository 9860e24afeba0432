// The administration commands that share one entry: "tenant" and "config".
#pragma once

#include <string>
#include <vector>

#include "cmd/tovra/entry.h"

namespace tovra::cmd {

// Runs the administration command named by word with the arguments after
// it and returns the process's exit code: "tenant" is the tenant-pin command,
// every other word the configuration command (RunConfigCommand).
int RunAdminCommand(const std::string& word, const std::vector<std::string>& args, Streams& io);

}  // namespace tovra::cmd
