#include "internal/platform/owner_run.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tovra::platform {
namespace {

std::string Parent(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The nearest folder above path that can be examined (not following a link).
std::optional<struct stat> NearestFolder(std::string_view path) {
  std::string dir = Parent(path);
  while (true) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) return st;
    std::string up = Parent(dir);
    if (up == dir) return std::nullopt;
    dir = up;
  }
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

Result<std::string> RunAs(uid_t uid, gid_t gid, const std::function<Result<std::string>()>& step) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Error::FromErrno(e, "fork"));
  }
  if (pid == 0) {
    ::close(fds[0]);
    // One byte says which of text and error follows.
    std::string msg;
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      msg = fmt::format("E drop to uid {}: {}", uid, std::strerror(errno));
    } else if (auto r = step(); r) {
      msg = "O" + *r;
    } else {
      msg = "E" + r.error().Text();
    }
    WriteAll(fds[1], msg);
    ::_exit(msg.front() == 'O' ? 0 : 1);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    msg.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok && !msg.empty() && msg.front() == 'O') return msg.substr(1);
  if (!msg.empty() && msg.front() == 'E') return Fail(msg.substr(1));
  return Fail("the step as the folder's owner did not finish");
}

}  // namespace

Result<std::string> RunAsOwnerOf(std::string_view path, const std::function<Result<std::string>()>& step) {
  if (::geteuid() == 0) {
    if (auto folder = NearestFolder(path); folder && folder->st_uid != 0) {
      return RunAs(folder->st_uid, folder->st_gid, step);
    }
  }
  return step();
}

}  // namespace tovra::platform
