#include "internal/procscan/process_facts.h"

#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "internal/platform/build.h"
#include "internal/platform/process.h"
#include "internal/platform/process_stat.h"

namespace tovra::procscan {
namespace {

constexpr std::int64_t kMaxPID = 4294967295LL;

bool Readable(std::int64_t pid) { return pid > 0 && pid <= INT_MAX; }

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
  if (platform::build().process_start_time) return ProcessCreationTime(pid);
  return Fail(fmt::format("ProcessStartTime unimplemented on this platform (pid {})", pid));
}

Result<std::uint64_t> ProcessIdentity(std::int64_t pid) {
  // No platform of this build family hands out a kernel identity token.
  return Fail(fmt::format("ProcessIdentity unimplemented on this platform (pid {})", pid));
}

std::optional<std::uint32_t> ProcessUID(std::int64_t pid) {
  if (!platform::build().process_owner || !Readable(pid)) return std::nullopt;
  auto info = platform::ReadProcess(static_cast<int>(pid));
  if (!info) return std::nullopt;
  return info->uid;
}

Result<std::string> WorkingDir(std::int64_t pid) {
  if (!platform::build().process_working_dir || !Readable(pid)) return Fail(Error(kErrUnsupported));
  std::string buf(4096, '\0');
  const std::string link = fmt::format("/proc/{}/cwd", pid);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink " + link));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::int64_t ProcessParentPID(std::int64_t pid) {
  if (!platform::build().process_parent_pid || !Readable(pid)) return 0;
  auto st = platform::ReadProcessStat(static_cast<int>(pid));
  return st ? st->ppid : 0;
}

std::vector<std::int64_t> ProcessDescendants(std::int64_t) { return {}; }
std::vector<std::int64_t> ProcessGroupMembers(std::int64_t) { return {}; }
std::int64_t ProcessGroupID(std::int64_t) { return 0; }

}  // namespace tovra::procscan
