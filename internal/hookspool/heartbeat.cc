#include "internal/hookspool/heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::hookspool {

std::string HeartbeatStamp(std::string_view dir) { return paths::Join({dir, "daemon-heartbeat"}); }

Status TouchHeartbeat(std::string_view dir, std::chrono::system_clock::time_point t) {
  const std::string path = HeartbeatStamp(dir);
  auto f = safeopen::OpenFileNoFollow(path, O_WRONLY | O_CREAT, 0644);
  if (!f) return Fail(f.error());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1'000'000'000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
  if (::futimens(f->fd(), ts) != 0) return Fail(Error::FromErrno(errno, "chtimes " + path));
  return f->Close();
}

std::optional<std::int64_t> GapSeconds(std::string_view dir, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::lstat(HeartbeatStamp(dir).c_str(), &st) != 0) return std::nullopt;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto gap = now - mtime;
  if (gap <= std::chrono::system_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(gap).count();
}

}  // namespace tovra::hookspool
