// The user ids a process runs with, from its status record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::platform {

struct ProcessUsers {
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
  bool operator==(const ProcessUsers&) const = default;
};

// The real and effective user ids of pid (the "Uid:" line of
// /proc/<pid>/status); none when the process is gone, is a thread id or
// cannot be read.
std::optional<ProcessUsers> ReadProcessUsers(int pid);

// The same from the text of a status record.
std::optional<ProcessUsers> ParseProcessUsers(std::string_view status);

}  // namespace tovra::platform
