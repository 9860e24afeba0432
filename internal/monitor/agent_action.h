// One agent action observed by a local activity monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::monitor {

// What happened; the values in use are the constants below.
using ActionType = std::string;

inline constexpr std::string_view kActionBashExecution = "BASH_EXECUTION";
inline constexpr std::string_view kActionProcessFork = "PROCESS_FORK";
inline constexpr std::string_view kActionFileRead = "FILE_READ";
inline constexpr std::string_view kActionFileWrite = "FILE_WRITE";
inline constexpr std::string_view kActionFileRename = "FILE_RENAME";
inline constexpr std::string_view kActionFileDelete = "FILE_DELETE";
inline constexpr std::string_view kActionHttpRequest = "HTTP_REQUEST";
inline constexpr std::string_view kActionBlocked = "BLOCKED";

struct AgentAction {
  ActionType action_type;
  std::string path;  // the file, program or destination concerned
  uint32_t pid = 0;  // acting process
  uint32_t ppid = 0;
  bool blocked = false;  // the action was refused
  std::chrono::system_clock::time_point timestamp{};
  int64_t size = 0;   // bytes written, where it applies
  std::string addr;   // network address, where it applies
  uint16_t port = 0;  // network port, where it applies
  std::string agent_name;
};

}  // namespace tovra::monitor
