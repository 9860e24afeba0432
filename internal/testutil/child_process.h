// Test support: running a built program of this tree as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tovra::testutil {

// Starts binary with args (argv[0] is the binary), its standard output and
// error written to the given files. Answers the child's pid, or -1.
pid_t SpawnWithOutput(const std::string& binary, const std::vector<std::string>& args,
                      const std::filesystem::path& out, const std::filesystem::path& err);

// The child's exit status (128 + signal when a signal ended it), or -1 when it
// has not ended within the wait; it is then killed, so no test leaves a
// process behind.
int WaitExit(pid_t pid, std::chrono::milliseconds within);

}  // namespace tovra::testutil
