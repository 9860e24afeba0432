#include "internal/testutil/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "internal/testutil/temp_env.h"

extern char** environ;

namespace tovra::testutil {

namespace {

// A null input leaves the child this process's standard input.
pid_t Spawn(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path* in,
            const std::filesystem::path& out, const std::filesystem::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in != nullptr) posix_spawn_file_actions_addopen(&fa, 0, in->c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

pid_t SpawnWithOutput(const std::string& binary, const std::vector<std::string>& args,
                      const std::filesystem::path& out, const std::filesystem::path& err) {
  return Spawn(binary, args, nullptr, out, err);
}

int RunWithInput(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& in,
                 const std::filesystem::path& out, const std::filesystem::path& err,
                 std::chrono::milliseconds within) {
  const pid_t pid = Spawn(binary, args, &in, out, err);
  if (pid <= 0) return -1;
  return WaitExit(pid, within);
}

int WaitExit(pid_t pid, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

bool WaitForText(const std::filesystem::path& file, std::string_view text, std::chrono::milliseconds within) {
  return WaitForTextAfter(file, 0, text, within);
}

bool WaitForTextAfter(const std::filesystem::path& file, std::size_t offset, std::string_view text,
                      std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const std::string now = ReadFile(file);
    if (now.size() > offset && now.find(text, offset) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int RunUntilTextThenStop(const std::string& binary, const std::vector<std::string>& args,
                         const std::filesystem::path& out, const std::filesystem::path& err,
                         const std::filesystem::path& file, std::string_view text) {
  // A file that an earlier run wrote to already may hold the text: only
  // what this run adds counts.
  const std::size_t from = ReadFile(file).size();
  const pid_t pid = SpawnWithOutput(binary, args, out, err);
  if (pid <= 0) return -1;
  if (!WaitForTextAfter(file, from, text, std::chrono::seconds(30))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  if (kill(pid, SIGTERM) != 0) return -1;
  return WaitExit(pid, std::chrono::seconds(30));
}

}  // namespace tovra::testutil
