// Test support: running a built program of this tree as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::testutil {

// Starts binary with args (argv[0] is the binary), its standard output and
// error written to the given files. Answers the child's pid, or -1.
pid_t SpawnWithOutput(const std::string& binary, const std::vector<std::string>& args,
                      const std::filesystem::path& out, const std::filesystem::path& err);

// Runs binary with args to its end, its standard input read from in and its
// output and error written to the given files: the exit status as WaitExit
// answers it, or -1 when it did not start.
int RunWithInput(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& in,
                 const std::filesystem::path& out, const std::filesystem::path& err,
                 std::chrono::milliseconds within);

// The child's exit status (128 + signal when a signal ended it), or -1 when it
// has not ended within the wait; it is then killed, so no test leaves a
// process behind.
int WaitExit(pid_t pid, std::chrono::milliseconds within);

// Polls file every 20 ms until it holds text; false when within passes first.
bool WaitForText(const std::filesystem::path& file, std::string_view text, std::chrono::milliseconds within);
// The same for text written after the file's first `offset` bytes (a log
// that a later start of the same program appends to).
bool WaitForTextAfter(const std::filesystem::path& file, std::size_t offset, std::string_view text,
                      std::chrono::milliseconds within);

// A run of a long-lived program that ends at a signal: starts binary, waits up
// to 30 s for text to show in what it adds to file, then sends SIGTERM and answers the exit
// status (WaitExit, 30 s). -1 when it did not start, never showed the text
// (it is then killed) or did not end.
int RunUntilTextThenStop(const std::string& binary, const std::vector<std::string>& args,
                         const std::filesystem::path& out, const std::filesystem::path& err,
                         const std::filesystem::path& file, std::string_view text);

}  // namespace tovra::testutil
