// Asking Codex itself which hook handlers it will run for a home: the
// `hooks/list` method of its app server, over a three-line JSON-RPC exchange
// on the program's standard input and output. Codex is the authority on which
// handlers it loaded and whether they were trusted; its hooks file is not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace tovra::codexhooks {

// One hook handler as Codex lists it.
struct HookEntry {
  // For a handler of a hooks file: the file path, then ":" and the event in
  // snake case, the group index and the handler index.
  std::string key;
  std::string event_name;
  std::string command;
  // "trusted", "untrusted", "modified", "managed" or another word of Codex's.
  std::string trust_status;
  std::string source;
  bool is_managed = false;
  bool enabled = false;
  int64_t timeout_sec = 0;
};

// The longest the probe waits for Codex's answer.
inline constexpr std::chrono::seconds kListTimeout{15};
// The longest reply line read.
inline constexpr size_t kMaxReplyLine = 16 * 1024 * 1024;

// Starts `<codex> app-server` in the home with HOME set to it, asks for its
// hook list and returns it. The program gets pipes, no shell; its process
// group is killed when the call returns, at the latest after kListTimeout.
// The Windows build never runs the user's binary from an elevated process,
// and this build keeps that refusal.
Result<std::vector<HookEntry>> ListCodexHooks(const task::Context& ctx, std::string_view codex_path,
                                              std::string_view home);

// Finds the home's Codex program with resolve, then lists its hooks; a
// resolution error is returned unchanged.
using BinaryResolver = std::function<Result<std::string>(std::string_view home)>;
Result<std::vector<HookEntry>> ListHooksForHome(const task::Context& ctx, std::string_view home,
                                                const BinaryResolver& resolve);

// The three request lines the probe writes, each ending in a line feed.
std::string RequestLines(std::string_view home);

// One line of the app server's output: nothing when it is not the answer to
// the hooks/list request (other ids, notifications, noise), else the hook
// list or the answer's error.
std::optional<Result<std::vector<HookEntry>>> ParseReplyLine(std::string_view line);

// Reads lines from fd until the hooks/list answer, end of file, or deadline.
// A deadline passing gives an error that Is kErrDeadlineExceeded.
Result<std::vector<HookEntry>> ReadHooksList(int fd, std::chrono::steady_clock::time_point deadline,
                                             const task::Context& ctx);

}  // namespace tovra::codexhooks
