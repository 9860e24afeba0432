#include "internal/platform/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <fmt/format.h>

#include "internal/platform/unique_fd.h"

namespace tovra::platform {

Status SignalThroughPidfd(int pid, int sig, const std::function<Status()>& check) {
  if (pid <= 0) return Fail(Error::FromErrno(EINVAL, fmt::format("signal pid {}", pid)));
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.ok()) {
    const int err = errno;
    // A pid with no process behind it: gone, whatever the kernel's word.
    return Fail(Error::FromErrno(err == EINVAL ? ESRCH : err, fmt::format("open a handle to pid {}", pid)));
  }
  if (check) {
    if (auto ok = check(); !ok) return ok;
  }
  if (::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("signal {} to pid {}", sig, pid)));
  }
  return {};
}

}  // namespace tovra::platform
