#include "internal/platform/spawn_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovra::platform {

namespace {

// The child's report: the failing step's index and errno.
struct Report {
  int step;
  int err;
};
constexpr const char* kSteps[] = {"setgroups", "setgid", "setuid", "uid check", "chdir", "sigprocmask", "fexecve"};

[[noreturn]] void ChildFail(int fd, int step) {
  Report r{step, errno};
  (void)!::write(fd, &r, sizeof r);
  ::_exit(127);
}

}  // namespace

Result<pid_t> SpawnImageAs(const SpawnSpec& spec) {
  std::vector<char*> argv, envp;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "spawn: pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return Fail(Error::FromErrno(err, "spawn: fork"));
  }
  if (pid == 0) {
    ::close(p[0]);
    if (::setgroups(spec.groups.size(), spec.groups.data()) != 0) ChildFail(p[1], 0);
    if (::setgid(spec.gid) != 0) ChildFail(p[1], 1);
    if (::setuid(spec.uid) != 0) ChildFail(p[1], 2);
    if (spec.uid != 0 && (::setuid(0) == 0 || ::geteuid() != spec.uid)) {
      errno = EPERM;
      ChildFail(p[1], 3);
    }
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ChildFail(p[1], 4);
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) ChildFail(p[1], 5);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::fexecve(spec.image_fd, argv.data(), envp.data());
    ChildFail(p[1], 6);
  }
  ::close(p[1]);
  Report r{};
  ssize_t n;
  do {
    n = ::read(p[0], &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  if (n == static_cast<ssize_t>(sizeof r)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::FromErrno(r.err, std::string("spawn: ") + kSteps[r.step]));
  }
  return pid;
}

}  // namespace tovra::platform
