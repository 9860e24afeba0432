#include "internal/testutil/own_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "internal/platform/process_scope.h"

namespace tovra::testutil {

OwnProcessScope::OwnProcessScope() {
  if (const char* v = std::getenv(platform::kProcessScopeEnv)) saved_ = v;
  ::setenv(platform::kProcessScopeEnv, std::to_string(::getpid()).c_str(), 1);
}

OwnProcessScope::~OwnProcessScope() {
  if (saved_) {
    ::setenv(platform::kProcessScopeEnv, saved_->c_str(), 1);
  } else {
    ::unsetenv(platform::kProcessScopeEnv);
  }
}

OwnChild::OwnChild(const std::string& exe, const std::vector<std::string>& argv, const OwnChildOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // Everything the child needs is prepared before the fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string cwd = options.cwd.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[0], 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (options.raise_arg_limit) {
      struct rlimit rl{64 << 20, 64 << 20};
      (void)::setrlimit(RLIMIT_STACK, &rl);
    }
    if (options.uid) {
      if (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0) ::_exit(125);
    }
    ::execv(exe.c_str(), args.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  input_ = fds[1];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork";
    return;
  }
  // Until its exec the child reads as a copy of this test, and inside the
  // exec it has the new image but no arguments yet: the child is handed to
  // the test once its command line starts with the argv[0] it was given (or
  // it has exited), so no test reads it half-way.
  if (!argv.empty()) {
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    (void)WaitUntil([&] {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        return true;
      }
      std::ifstream f(cmdline, std::ios::binary);
      std::string first;
      std::getline(f, first, '\0');
      return f.good() && first == argv.front();
    });
  }
}

OwnChild::~OwnChild() {
  CloseInput();
  if (pid_ > 0) EndAndReap();
}

void OwnChild::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void OwnChild::EndAndReap() {
  if (pid_ <= 0) return;
  // What the child started is this test's too: it goes first, so nothing
  // is left behind as an orphan.
  for (int d : platform::ProcessDescendants(pid_)) ::kill(d, SIGKILL);
  ::kill(pid_, SIGKILL);  // this test's own child
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool OwnChild::WaitZombie() {
  return WaitUntil([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  });
}

bool WaitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

void CopyProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                       std::filesystem::perms::others_exec);
}

}  // namespace tovra::testutil
