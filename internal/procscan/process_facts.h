// Point queries about one process. On this build only the creation time and
// the verified creator are read (from /proc); every other query gives the
// fixed answer of the platform table (platform::build()) without looking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::procscan {

// Compared by identity: the process does not exist (or the pid is out of range).
inline constexpr Sentinel kErrNoSuchProcess{"no such process"};
inline constexpr Sentinel kErrZeroCreationTime{"zero creation time"};
// The working-directory query where the platform cannot answer it.
inline constexpr Sentinel kErrUnsupported{"operation not supported"};

// The creation time of pid. A pid of 0 or less or above 4294967295 fails with
// "no such process: pid N" without looking; a process that cannot be read
// with "no such process: OpenProcess(N): <cause>"; an unreadable start with
// "procscan: creation time of pid N: zero creation time".
Result<std::chrono::system_clock::time_point> ProcessCreationTime(std::int64_t pid);

// The facts the creator check needs of one process.
struct CreatorFacts {
  std::int64_t parent_pid = 0;
  std::int64_t creation = 0;  // any monotone creation value; 0 when unreadable
};
using CreatorFactsFunc = std::function<std::optional<CreatorFacts>(std::int64_t pid)>;
// The platform's facts: the parent from /proc and the start in Unix µs.
std::optional<CreatorFacts> PlatformCreatorFacts(std::int64_t pid);

// The pid that created pid, when the record still names it: (0) for a process
// whose recorded parent is 0; none when pid is not above 0, the facts are
// unreadable, the parent is pid itself, or the recorded parent was created
// after the child (a reused pid).
std::optional<std::int64_t> VerifiedCreator(std::int64_t pid, const CreatorFactsFunc& facts);

// Fail with "ProcessStartTime unimplemented on this platform (pid N)" and
// "ProcessIdentity unimplemented on this platform (pid N)" on this build.
Result<std::chrono::system_clock::time_point> ProcessStartTime(std::int64_t pid);
Result<std::uint64_t> ProcessIdentity(std::int64_t pid);
// Unknown (nullopt) on this build.
std::optional<std::uint32_t> ProcessUID(std::int64_t pid);
// Fails with kErrUnsupported on this build.
Result<std::string> WorkingDir(std::int64_t pid);
// 0 (unknown) on this build.
std::int64_t ProcessParentPID(std::int64_t pid);
// Empty on this build.
std::vector<std::int64_t> ProcessDescendants(std::int64_t pid);
std::vector<std::int64_t> ProcessGroupMembers(std::int64_t pgid);
// 0 on this build.
std::int64_t ProcessGroupID(std::int64_t pid);

}  // namespace tovra::procscan
