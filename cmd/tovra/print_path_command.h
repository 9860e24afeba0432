// `tovra print-path <name>`: one of the platform paths the system computes,
// by a fixed name; `tovra clean`, which refuses on this build.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/tovra/entry.h"
#include "internal/errors/error.h"

namespace tovra::cmd {

// Name to path, computed at each call.
std::map<std::string, std::string> PrintablePaths();

// Prints the path of the one word named; an error names the fault.
Status RunPrintPath(const std::vector<std::string>& args, std::ostream& out);
// The command: exit 0, or 1 with "tovra print-path: <error>".
int RunPrintPathCommand(const std::vector<std::string>& args, Streams& io);

// The stuck-extension sweeper: on this build it needs root rights a process
// here never has, so it refuses with exit 1 and prints nothing on standard
// output.
int RunClean(const std::vector<std::string>& args, Streams& io);

}  // namespace tovra::cmd
