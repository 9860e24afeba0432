// Point queries about one process, read from /proc where the platform table
// (platform::build()) says the platform answers them; elsewhere each gives
// its fixed answer without looking. With the process scope seam set
// (platform/process_scope.h), a process outside the scope answers as a
// process that cannot be read. An unreadable or vanished process is
// "unknown" (an error or an empty answer), never anything worse.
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

// The kernel start time of pid (boot time plus the stat record's start
// ticks). Where the platform cannot read it: "ProcessStartTime
// unimplemented on this platform (pid N)". A missing, out-of-scope or
// unreadable process fails with the "no such process" kind.
Result<std::chrono::system_clock::time_point> ProcessStartTime(std::int64_t pid);
// The identity token of pid: its start in clock ticks since boot, fixed at
// fork, kept across exec and different for a later process reusing the pid.
// Fails like ProcessStartTime ("ProcessIdentity unimplemented on this
// platform (pid N)" where the platform cannot read it).
Result<std::uint64_t> ProcessIdentity(std::int64_t pid);
// The real user id of pid; unknown (nullopt) when unreadable.
std::optional<std::uint32_t> ProcessUID(std::int64_t pid);
// The working directory of pid. kErrUnsupported where the platform cannot
// read it; a removed folder or an unreadable process fails as unknown.
Result<std::string> WorkingDir(std::int64_t pid);
// The parent pid; 0 when unknown.
std::int64_t ProcessParentPID(std::int64_t pid);
// Every descendant of pid (at most 64 generations, 4,096 pids); empty when
// unknown.
std::vector<std::int64_t> ProcessDescendants(std::int64_t pid);
// The processes of group pgid that the scope lets this process see.
std::vector<std::int64_t> ProcessGroupMembers(std::int64_t pgid);
// The process group of pid; 0 when unknown.
std::int64_t ProcessGroupID(std::int64_t pid);

// The program of pid: its executable (the exe link; argv[0] only when the
// link is unreadable) and its arguments, read within the 1 MiB cap. None
// when unreadable, out of scope or without any program word.
struct ProcessCommand {
  std::string exe;
  std::vector<std::string> argv;
  bool operator==(const ProcessCommand&) const = default;
};
std::optional<ProcessCommand> ReadProcessCommand(std::int64_t pid);

}  // namespace tovra::procscan
