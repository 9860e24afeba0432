// Ending an agent session's process tree on a verified cloud order. Every
// process operation comes in through Deps, so this package touches no
// operating-system interface and never signals a process that merely reuses
// one of the session's pids: the root is checked against the start time in
// the session's local id, every other process as a descendant of the root or
// by the start time remembered when it was first seen, and the tree is
// stopped while it is walked so nothing forks away between discovery and kill.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::terminate {

using TimePoint = std::chrono::system_clock::time_point;

// The platform's signal numbers.
inline constexpr int kSIGKILL = 9;
inline constexpr int kSIGTERM = 15;
inline constexpr int kSIGCONT = 18;
inline constexpr int kSIGSTOP = 19;

using ProcessStartTimeFunc = std::function<Result<TimePoint>(std::int64_t pid)>;
// Delivers sig to pid. With start set, only to the process of that pid that
// started then: the platform checks the start and delivers through one
// handle to the process, so a pid that a new process took over in between
// is never signalled, and a pid with no process behind it is gone.
using SignalFunc = std::function<Status(std::int64_t pid, int sig, std::optional<TimePoint> start)>;
using AliveFunc = std::function<bool(std::int64_t pid)>;
using ParentPIDFunc = std::function<std::int64_t(std::int64_t pid)>;
using DescendantsFunc = std::function<std::vector<std::int64_t>(std::int64_t pid)>;
using ProcessGroupFunc = std::function<std::int64_t(std::int64_t pid)>;
using GroupMembersFunc = std::function<std::vector<std::int64_t>(std::int64_t pgid)>;

// The real and effective user ids of a process.
struct ProcessUsers {
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
  bool operator==(const ProcessUsers&) const = default;
};
// None when the process cannot be read.
using UsersFunc = std::function<std::optional<ProcessUsers>(std::int64_t pid)>;

struct Deps {
  ProcessStartTimeFunc StartTime;
  SignalFunc Signal;
  AliveFunc Alive;
  ParentPIDFunc ParentPID;
  DescendantsFunc Descendants;
  ProcessGroupFunc ProcessGroup;
  GroupMembersFunc GroupMembers;
  std::function<TimePoint()> Now;
  std::function<void(std::chrono::nanoseconds)> Sleep;
  std::function<bool()> Cancelled;  // may be absent
  // May be absent (no user check). Present, a process whose real or
  // effective user differs from the root's (or cannot be read), at discovery
  // or again before SIGKILL, is never signalled: it goes to SkippedRecycled
  // and is counted with the pids that could not be re-verified.
  UsersFunc Users;
  // The daemon's own pid. It, its ancestors (by ParentPID) and the members of
  // its process group are never stopped, signalled or adopted, whichever list
  // named them; 0 protects pid 1 and below only.
  std::int64_t SelfPID = 0;
};

struct Result {
  std::string Outcome;  // "terminated", "kill_failed" or "session_not_found"
  std::vector<std::int64_t> SignalledPIDs;
  std::vector<std::int64_t> SkippedRecycled;
  std::vector<std::int64_t> SkippedGone;
  std::vector<std::int64_t> SurvivedPIDs;
  std::vector<std::int64_t> LatePIDs;
  bool RootLeadsGroup = false;
  std::vector<std::string> Errors;
  bool GraceCut = false;
  bool UsedSIGKILL = false;
  std::string Detail;
};

// Result and, for a refusal only, the error that explains it; the three
// ordinary outcomes come with no error.
struct Report {
  Result result;
  std::optional<Error> error;
};

Report Terminate(std::string_view local_id, std::int64_t root_pid,
                 const std::vector<std::int64_t>& child_pids, const Deps& deps);

struct LocalID {
  std::int64_t pid = 0;
  TimePoint start;
};
// "{pid}-{startTimeUs}" split at the last hyphen.
tovra::Result<LocalID> StartTimeFromLocalID(std::string_view local_id);

// Follows ParentPID from pid at most 16 steps looking for ancestor.
bool IsDescendantOf(std::int64_t pid, std::int64_t ancestor, const Deps& deps);

// True when pid's start time lies within 1 s of expected (both ends included).
tovra::Result<bool> IdentityMatches(std::int64_t pid, TimePoint expected, const Deps& deps);

// Deps for this build: start times, parents, descendants (the children
// files), process groups (a scan of the stat records) and users from /proc,
// each within the process scope; signals through a pidfd after the start
// check, never to a pid outside the process scope; Alive is the platform's
// liveness test; Now and Sleep the wall clock. Where the platform table says
// the platform cannot signal, Signal fails with the platform's text.
Deps PlatformDeps(std::function<bool()> cancelled);

}  // namespace tovra::terminate
