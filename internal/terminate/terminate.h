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
using SignalFunc = std::function<Status(std::int64_t pid, int sig)>;
using AliveFunc = std::function<bool(std::int64_t pid)>;
using ParentPIDFunc = std::function<std::int64_t(std::int64_t pid)>;
using DescendantsFunc = std::function<std::vector<std::int64_t>(std::int64_t pid)>;
using ProcessGroupFunc = std::function<std::int64_t(std::int64_t pid)>;
using GroupMembersFunc = std::function<std::vector<std::int64_t>(std::int64_t pgid)>;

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

// Deps for this build: the start time and signals fail with the platform's
// texts, parents and groups answer 0, lists answer nothing; Alive is the
// platform's liveness test; Now and Sleep the wall clock.
Deps PlatformDeps(std::function<bool()> cancelled);

}  // namespace tovra::terminate
