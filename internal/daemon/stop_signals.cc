#include "internal/daemon/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/log/log.h"

namespace tovra::daemon {

std::string SignalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default: {
      const char* d = strsignal(signo);
      return d != nullptr ? std::string(d) : "signal " + std::to_string(signo);
    }
  }
}

bool WriteWithoutWaiting(int fd, std::string_view text) {
  const int flags = fcntl(fd, F_GETFL);
  const bool switched = flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  const ssize_t n = write(fd, text.data(), text.size());
  if (switched) (void)fcntl(fd, F_SETFL, flags);
  return n == static_cast<ssize_t>(text.size());
}

Result<std::unique_ptr<StopSignals>> StopSignals::Subscribe(StopEventQueue& sink, ForceExit force) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Fail(Error::FromErrno(rc, "block stop signals"));
  }
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Fail(Error::FromErrno(errno, "signalfd"));
  int wfd = eventfd(0, EFD_CLOEXEC);
  if (wfd < 0) {
    int e = errno;
    close(sfd);
    return Fail(Error::FromErrno(e, "eventfd"));
  }
  if (!force) force = [](int) { std::_Exit(1); };
  return std::unique_ptr<StopSignals>(new StopSignals(sfd, wfd, sink, std::move(force)));
}

StopSignals::StopSignals(int signal_fd, int wake_fd, StopEventQueue& sink, ForceExit force)
    : signal_fd_(signal_fd), wake_fd_(wake_fd), sink_(sink), force_(std::move(force)) {
  thread_ = std::thread([this] { Loop(); });
}

StopSignals::~StopSignals() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(signal_fd_);
  close(wake_fd_);
}

void StopSignals::Loop() {
  int seen = 0;
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Error("stop signals: poll: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info;
    ssize_t got = read(signal_fd_, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) continue;
    int signo = static_cast<int>(info.ssi_signo);
    if (++seen == 1) {
      (void)sink_.TrySend(StopEvent{.signo = signo});
      continue;
    }
    // Not through the logger: a destination that does not drain may be what
    // holds up the ordered shutdown, and its lock with it.
    (void)WriteWithoutWaiting(
        STDERR_FILENO,
        "tovra:warn received second signal " + SignalName(signo) + ", forcing exit without the ordered shutdown\n");
    force_(signo);
  }
}

}  // namespace tovra::daemon
