#include "internal/platform/login_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/unique_fd.h"

namespace tovra::platform {

Result<std::vector<std::string>> LoggedInUsers(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return Fail(Error::FromErrno(errno, fmt::format("open login records {}", path)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, fmt::format("stat login records {}", path)));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("login records {}: not a regular file", path));
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, fmt::format("read login records {}", path)));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kLoginRecordsCap) {
      return Fail(Errorf("login records {}: larger than {} bytes", path, kLoginRecordsCap));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> users;
  for (std::size_t at = 0; bytes.size() - at >= sizeof(utmp); at += sizeof(utmp)) {
    utmp u;
    std::memcpy(&u, bytes.data() + at, sizeof u);
    if (u.ut_type != USER_PROCESS) continue;
    const std::size_t len = ::strnlen(u.ut_user, sizeof u.ut_user);
    if (len == 0) continue;
    users.emplace_back(u.ut_user, len);
  }
  return users;
}

}  // namespace tovra::platform
