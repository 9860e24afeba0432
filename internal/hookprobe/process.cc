#include "internal/hookprobe/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/spawn_attr.h"
#include "internal/platform/unique_fd.h"

namespace tovra::hookprobe {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxCollected = 4 << 20;

int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 200 ? 200 : static_cast<int>(left);
}

// Reads what is there; false at end of file.
bool Drain(int fd, std::string& into) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (into.size() < kMaxCollected) into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

Result<ProcessResult> RunProcess(const task::Context& ctx, const ProcessSpec& spec) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  platform::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  platform::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  const platform::CleanSpawnAttr attr;

  std::vector<std::string> argv_s{spec.path};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = spec.env;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, spec.path.c_str(), &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::FromErrno(rc, "spawn"));
  out_w.Reset();
  err_w.Reset();
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  ProcessResult res;
  Clock::time_point deadline = Clock::time_point::max();
  if (spec.budget > std::chrono::nanoseconds::zero()) deadline = Clock::now() + spec.budget;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  bool out_open = true, err_open = true, exited = false;
  int status = 0;
  while (!exited) {
    if (Clock::now() >= deadline || ctx.Done()) {
      res.killed = true;
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
      break;
    }
    pollfd pfd[2];
    int n = 0;
    if (out_open) pfd[n++] = {out_r.get(), POLLIN, 0};
    if (err_open) pfd[n++] = {err_r.get(), POLLIN, 0};
    if (n > 0) {
      (void)::poll(pfd, static_cast<nfds_t>(n), MillisUntil(deadline));
    } else {
      ::usleep(20'000);
    }
    if (out_open) out_open = Drain(out_r.get(), res.out);
    if (err_open) err_open = Drain(err_r.get(), res.err);
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) exited = true;
  }
  if (!res.killed && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  // What the program wrote just before it ended; children that keep the
  // pipes open are not waited for.
  (void)Drain(out_r.get(), res.out);
  (void)Drain(err_r.get(), res.err);
  ::kill(-pid, SIGKILL);
  return res;
}

}  // namespace tovra::hookprobe
