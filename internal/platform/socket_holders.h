// Which processes hold a socket: their descriptor tables (/proc/<pid>/fd)
// read for the link "socket:[inode]". Bounded: only the processes a caller
// names that run as the socket's user, stopping at a limit of holders and
// at a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::platform {

// The processes of the process scope (process_scope.h): with the scope set
// the scope pid's descendants (the scope pid itself is not one), else every
// process.
std::vector<int> ScopedProcesses();

// The processes among candidates (in their order) that run as uid (the
// owner of their descriptor table, which is root's for a process that may
// not be inspected) and whose descriptor table holds the socket
// with this inode, at most limit of them. A process that exits or cannot
// be read meanwhile is skipped. Fails, naming how far it came, when the
// deadline passes before the scan ends.
Result<std::vector<int>> SocketHolders(std::uint64_t inode, std::uint32_t uid, const std::vector<int>& candidates,
                                       std::size_t limit, std::chrono::steady_clock::time_point deadline);

}  // namespace tovra::platform
