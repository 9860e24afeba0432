// This build's socket-owner scan behind the package's platform hooks: the
// kernel's socket diagnostics name the socket with the connection's exact
// four-tuple (its inode and owner), then the descriptor tables of that
// owner's processes name its holder. Package-internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/pidlookup/pidlookup.h"

namespace tovra::pidlookup {

// How long one owner scan may take before it reports itself incomplete.
inline constexpr std::chrono::seconds kOwnerScanLimit{1};

struct SocketOwner {
  std::int64_t pid = 0;  // 0: no process holds the other end
  bool self = false;     // the holder is self
};

// The process holding the other end (remote_ip:remote_port) of the
// connection whose local end is local. The local-end check comes first. A
// connection the kernel does not know, or one whose end no process holds
// any more, has pid 0. Two holders fail with kErrAmbiguousOwner; netlink
// failures, a remote that is not an IP address with a port in 1..65535, and
// a scan past kOwnerScanLimit fail as kErrOwnerLookupIncomplete with their
// cause. Only self (when it is this process) and the processes of the
// process scope are read; a process that exits meanwhile is skipped.
Result<SocketOwner> FindSocketOwner(std::string_view remote_ip, int remote_port, const Endpoint& local,
                                    std::int64_t self);

// pid, the base name of its executable (else its kernel name) and the
// executable's path; none for a process outside the scope or gone.
std::optional<ProcessInfo> DescribeProcess(std::int64_t pid);

}  // namespace tovra::pidlookup
