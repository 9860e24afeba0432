#include "internal/platform/unique_fd.h"
#include "internal/netdetect/run.h"
#include "internal/platform/spawn_attr.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace tovra::netdetect {
namespace {

using SteadyClock = std::chrono::steady_clock;

using Fd = platform::UniqueFd;

int MillisLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Kills the child's process group and waits for the child itself.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> RunOutput(const Command& cmd) {
  if (cmd.path.empty() || cmd.path.front() != '/') {
    return Fail("netdetect: program path is not absolute");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "netdetect: pipe"));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const platform::CleanSpawnAttr attr;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cmd.path.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::FromErrno(rc, "netdetect: start program"));
  write_end.Reset();

  const auto deadline = SteadyClock::now() + cmd.time_limit;
  std::string out;
  char buf[8192];
  while (true) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 || SteadyClock::now() >= deadline) {
      KillAndReap(pid);
      return Fail(kErrTimeLimit);
    }
    if (ready < 0) {
      const int err = errno;
      KillAndReap(pid);
      return Fail(Error::FromErrno(err, "netdetect: poll program output"));
    }
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      const int err = errno;
      KillAndReap(pid);
      return Fail(Error::FromErrno(err, "netdetect: read program output"));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > cmd.max_output) {
      KillAndReap(pid);
      return Fail("netdetect: program output too large");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }

  // Output closed; the program still has until the deadline to exit.
  int status = 0;
  while (true) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "netdetect: wait for program"));
    if (SteadyClock::now() >= deadline) {
      KillAndReap(pid);
      return Fail(kErrTimeLimit);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  if (WIFEXITED(status)) return Fail(Errorf("netdetect: program exited with status {}", WEXITSTATUS(status)));
  return Fail("netdetect: program ended by a signal");
}

}  // namespace tovra::netdetect
