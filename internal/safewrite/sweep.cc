#include "internal/safewrite/sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/platform/process.h"

namespace tovra::safewrite::detail {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

TempNameMatch TempNamePID(std::string_view base, std::string_view entry) {
  constexpr std::string_view kSuffix = ".tmp";
  if (entry.size() == base.size() + kSuffix.size() && entry.starts_with(base) && entry.ends_with(kSuffix)) {
    return {true, 0};
  }
  if (!entry.starts_with(base) || entry.size() <= base.size() + 1 || entry[base.size()] != '.' ||
      !entry.ends_with(kSuffix)) {
    return {};
  }
  std::string_view mid = entry.substr(base.size() + 1, entry.size() - base.size() - 1 - kSuffix.size());
  // P "." H with H exactly 16 lowercase hex digits.
  if (mid.size() < 18 || mid[mid.size() - 17] != '.') return {};
  std::string_view hex = mid.substr(mid.size() - 16);
  std::string_view dec = mid.substr(0, mid.size() - 17);
  for (char c : hex) {
    if (!IsLowerHex(c)) return {};
  }
  if (dec.empty() || dec.front() == '0' || dec.size() > 20) return {};
  uint64_t pid = 0;
  for (char c : dec) {
    if (c < '0' || c > '9') return {};
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (pid > (UINT64_MAX - digit) / 10) return {};
    pid = pid * 10 + digit;
  }
  return {true, pid};
}

bool PidGone(uint64_t n) {
  // Outside this range a pid would wrap to a negative pid_t, which names a
  // process group or every process; it is never reported gone.
  if (n == 0 || n > static_cast<uint64_t>(INT32_MAX)) return false;
  return platform::ProbeProcess(static_cast<int64_t>(n)) == platform::ProcessLiveness::kGone;
}

RemoveResult RemoveIfStale(const std::string& path, uint64_t pid, std::chrono::system_clock::time_point now) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return {Outcome::kFailed, 0, Error::FromErrno(errno, "lstat " + path)};
  }
  if (!S_ISREG(st.st_mode)) return {Outcome::kSkipped, 0, std::nullopt};
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (now - mtime < kStaleAge) return {};
  if (pid != 0 && !PidGone(pid)) return {};
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return {Outcome::kFailed, 0, Wrap(Error::FromErrno(errno, ""), "remove " + path)};
  }
  return {Outcome::kRemoved, static_cast<int64_t>(st.st_size), std::nullopt};
}

void SweepReport::Add(std::string_view name, const RemoveResult& result) {
  switch (result.outcome) {
    case Outcome::kKept:
      break;
    case Outcome::kRemoved:
      ++removed;
      removed_bytes += result.bytes;
      break;
    case Outcome::kSkipped:
      if (skipped++ == 0) first_skipped = std::string(name);
      break;
    case Outcome::kFailed:
      if (failed++ == 0) first_failure = result.error;
      break;
  }
}

Status EachEntryName(DIR* dir, const std::function<void(std::string_view)>& visit) {
  static const Error kTooMany = Errorf("stopped after {} entries", kMaxSweepEntries);
  int seen = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return Fail(Error::FromErrno(errno, "readdirent"));
      return {};
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (seen == kMaxSweepEntries) return Fail(kTooMany);
    ++seen;
    visit(name);
  }
}

SweepReport SweepStaleTemps(std::string_view path) {
  SweepReport report;
  const std::string dir = paths::Dir(path);
  const std::string base = paths::Base(path);
  int rootfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) {
    report.list_error = Error::FromErrno(errno, "open " + dir);
    return report;
  }
  int listfd = ::openat(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listfd < 0) {
    report.list_error = Error::FromErrno(errno, "openat .");
    ::close(rootfd);
    return report;
  }
  DIR* listing = ::fdopendir(listfd);
  if (listing == nullptr) {
    report.list_error = Error::FromErrno(errno, "openat .");
    ::close(listfd);
    ::close(rootfd);
    return report;
  }
  const auto now = std::chrono::system_clock::now();
  auto walked = EachEntryName(listing, [&](std::string_view name) {
    TempNameMatch match = TempNamePID(base, name);
    if (!match.is_temp) return;
    report.Add(name, RemoveIfStale(paths::Join({dir, name}), match.pid, now));
  });
  if (!walked) report.list_error = walked.error();
  ::closedir(listing);
  ::close(rootfd);
  return report;
}

SweepThrottles::SweepThrottles()
    : removed(kSweepReportInterval), skipped(kSweepReportInterval), failed(kSweepReportInterval),
      listing(kSweepReportInterval) {}

SweepThrottles::SweepThrottles(clock::Clock& clock)
    : removed(kSweepReportInterval, clock), skipped(kSweepReportInterval, clock),
      failed(kSweepReportInterval, clock), listing(kSweepReportInterval, clock) {}

void LogSweepReport(const SweepReport& report, std::string_view base, std::string_view dir, SweepThrottles& throttles,
                    const WarnSink& warn) {
  if (report.removed > 0) {
    if (auto a = throttles.removed.Allow(); a.admitted) {
      warn(fmt::format("safewrite: removed {} stale temp file(s) of {} in {} ({} bytes), left by writers that "
                       "stopped between their create and their rename ({} earlier report(s) suppressed)",
                       report.removed, base, dir, report.removed_bytes, a.suppressed));
    }
  }
  if (report.skipped > 0) {
    if (auto a = throttles.skipped.Allow(); a.admitted) {
      warn(fmt::format("safewrite: {} entr(ies) in {} carry a temp-file name of {} but are not temp files a writer "
                       "here creates (a link, a second name, a directory or FIFO, or another owner's file), left "
                       "in place, first: {} ({} earlier report(s) suppressed)",
                       report.skipped, dir, base, report.first_skipped, a.suppressed));
    }
  }
  if (report.failed > 0) {
    if (auto a = throttles.failed.Allow(); a.admitted) {
      warn(fmt::format("safewrite: {} stale temp file(s) of {} in {} could not be removed and stay on disk, "
                       "first: {} ({} earlier report(s) suppressed)",
                       report.failed, base, dir, report.first_failure ? report.first_failure->Text() : "",
                       a.suppressed));
    }
  }
  if (report.list_error) {
    if (auto a = throttles.listing.Allow(); a.admitted) {
      warn(fmt::format("safewrite: the stale-temp sweep for {} in {} did not finish, so any temp file it did not "
                       "reach stays: {} ({} earlier report(s) suppressed)",
                       base, dir, report.list_error->Text(), a.suppressed));
    }
  }
}

void SweepAndReport(std::string_view path) {
  static SweepThrottles throttles;
  SweepReport report = SweepStaleTemps(path);
  LogSweepReport(report, paths::Base(path), paths::Dir(path), throttles,
                 [](std::string_view message) { log::Warn("{}", message); });
}

}  // namespace tovra::safewrite::detail
