#include "internal/procscan/process_facts.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>

#include <climits>

#include <fmt/format.h>

#include "internal/platform/build.h"
#include "internal/platform/process.h"
#include "internal/platform/process_scope.h"
#include "internal/platform/process_stat.h"

namespace tovra::procscan {
namespace {

constexpr std::int64_t kMaxPID = 4294967295LL;

bool Readable(std::int64_t pid) { return pid > 0 && pid <= INT_MAX; }

Error NoSuchProcess(std::int64_t pid) {
  return WrapAs(Error(kErrNoSuchProcess), fmt::format("{}: pid {}", kErrNoSuchProcess.text, pid));
}

// A pid the queries may read: in range and inside the process scope.
bool Scoped(std::int64_t pid) { return Readable(pid) && platform::InProcessScope(static_cast<int>(pid)); }

// The stat record of a scoped pid. A vanished process (or a thread id, or a
// pid outside the scope) fails with the "no such process" kind; a record
// that does not parse keeps its "malformed" error.
Result<platform::ProcessStat> ScopedStat(std::int64_t pid) {
  if (!Scoped(pid)) return Fail(NoSuchProcess(pid));
  auto st = platform::ReadProcessStat(static_cast<int>(pid));
  if (!st && (IsNotExist(st.error()) || Is(st.error(), std::errc::no_such_process))) {
    return Fail(WrapAs(Error(kErrNoSuchProcess),
                       fmt::format("{}: pid {}: {}", kErrNoSuchProcess.text, pid, st.error().Text())));
  }
  return st;
}

}  // namespace

Result<std::chrono::system_clock::time_point> ProcessCreationTime(std::int64_t pid) {
  if (pid <= 0 || pid > kMaxPID) return Fail(WrapAs(Error(kErrNoSuchProcess), fmt::format("{}: pid {}", kErrNoSuchProcess.text, pid)));
  if (!Readable(pid)) {
    return Fail(WrapAs(Error(kErrNoSuchProcess),
                       fmt::format("{}: OpenProcess({}): {}", kErrNoSuchProcess.text, pid, "pid out of range")));
  }
  auto st = platform::ReadProcessStat(static_cast<int>(pid));
  if (!st) {
    return Fail(WrapAs(Error(kErrNoSuchProcess),
                       fmt::format("{}: OpenProcess({}): {}", kErrNoSuchProcess.text, pid, st.error().Text())));
  }
  std::optional<std::int64_t> us = platform::ProcessStartMicros(*st);
  if (!us || *us <= 0) {
    return Fail(Wrap(Error(kErrZeroCreationTime), fmt::format("procscan: creation time of pid {}", pid)));
  }
  return std::chrono::system_clock::time_point(std::chrono::microseconds(*us));
}

std::optional<CreatorFacts> PlatformCreatorFacts(std::int64_t pid) {
  if (!Readable(pid)) return std::nullopt;
  auto st = platform::ReadProcessStat(static_cast<int>(pid));
  if (!st) return std::nullopt;
  CreatorFacts f;
  f.parent_pid = st->ppid;
  f.creation = platform::ProcessStartMicros(*st).value_or(0);
  return f;
}

std::optional<std::int64_t> VerifiedCreator(std::int64_t pid, const CreatorFactsFunc& facts) {
  if (pid <= 0 || !facts) return std::nullopt;
  std::optional<CreatorFacts> child = facts(pid);
  if (!child || child->parent_pid < 0 || child->parent_pid == pid) return std::nullopt;
  if (child->parent_pid == 0) return 0;
  std::optional<CreatorFacts> parent = facts(child->parent_pid);
  if (!parent || parent->creation <= 0 || parent->creation > child->creation) return std::nullopt;
  return child->parent_pid;
}

Result<std::chrono::system_clock::time_point> ProcessStartTime(std::int64_t pid) {
  if (!platform::build().process_start_time) {
    return Fail(fmt::format("ProcessStartTime unimplemented on this platform (pid {})", pid));
  }
  auto st = ScopedStat(pid);
  if (!st) return Fail(st.error());
  std::optional<std::int64_t> us = platform::ProcessStartMicros(*st);
  if (!us || *us <= 0) {
    return Fail(Wrap(Error(kErrZeroCreationTime), fmt::format("procscan: creation time of pid {}", pid)));
  }
  return std::chrono::system_clock::time_point(std::chrono::microseconds(*us));
}

Result<std::uint64_t> ProcessIdentity(std::int64_t pid) {
  if (!platform::build().process_identity) {
    return Fail(fmt::format("ProcessIdentity unimplemented on this platform (pid {})", pid));
  }
  auto st = ScopedStat(pid);
  if (!st) return Fail(st.error());
  return st->start_ticks;
}

std::optional<std::uint32_t> ProcessUID(std::int64_t pid) {
  if (!platform::build().process_owner || !Scoped(pid)) return std::nullopt;
  auto info = platform::ReadProcess(static_cast<int>(pid));
  if (!info) return std::nullopt;
  return info->uid;
}

Result<std::string> WorkingDir(std::int64_t pid) {
  if (!platform::build().process_working_dir) return Fail(Error(kErrUnsupported));
  if (!Scoped(pid)) return Fail(NoSuchProcess(pid));
  return platform::ProcessWorkingDir(static_cast<int>(pid));
}

std::int64_t ProcessParentPID(std::int64_t pid) {
  if (!platform::build().process_parent_pid) return 0;
  auto st = ScopedStat(pid);
  return st ? st->ppid : 0;
}

std::vector<std::int64_t> ProcessDescendants(std::int64_t pid) {
  std::vector<std::int64_t> out;
  if (!platform::build().process_parent_pid) return out;
  // The scope pid's own descendants are in scope; it is not itself.
  const std::optional<int> scope = platform::ProcessScopePID();
  if (!Readable(pid) || (!(scope && *scope == pid) && !platform::InProcessScope(static_cast<int>(pid)))) return out;
  for (int c : platform::ProcessDescendants(static_cast<int>(pid))) out.push_back(c);
  return out;
}

std::vector<std::int64_t> ProcessGroupMembers(std::int64_t pgid) {
  std::vector<std::int64_t> out;
  if (!platform::build().process_lister || pgid <= 1 || pgid > INT_MAX) return out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    int pid = 0;
    const std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    auto st = platform::ReadProcessStat(pid);
    if (!st || st->pgid != pgid || !platform::InProcessScope(pid)) continue;
    out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

std::int64_t ProcessGroupID(std::int64_t pid) {
  if (!platform::build().process_parent_pid) return 0;
  auto st = ScopedStat(pid);
  return st ? st->pgid : 0;
}

std::optional<ProcessCommand> ReadProcessCommand(std::int64_t pid) {
  if (!platform::build().process_command_line || !Scoped(pid)) return std::nullopt;
  auto args = platform::ReadCommandLineArgs(static_cast<int>(pid));
  if (!args) return std::nullopt;
  ProcessCommand out;
  out.argv = std::move(args->argv);
  if (auto exe = platform::ProcessExecutable(static_cast<int>(pid))) {
    out.exe = std::move(*exe);
  } else if (!out.argv.empty()) {
    out.exe = out.argv.front();
  }
  if (out.exe.empty()) return std::nullopt;
  return out;
}

}  // namespace tovra::procscan
