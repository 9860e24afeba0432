// The sleeping children of the process benchmarks: a program started with
// its output discarded, and n copies of `sleep 3600` handed back once each
// has run its exec (until then a child is still a copy of the benchmark).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/procscan/process_facts.h"

extern char** environ;

namespace tovra::bench {

// Starts argv[0] with argv, its standard output and error to /dev/null; -1
// when it cannot be started.
inline pid_t QuietSpawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// n sleeping children, each past its exec; the caller ends them.
inline std::vector<pid_t> SpawnSleepers(int n) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t p = QuietSpawn({"/bin/sleep", "3600"});
    if (p > 0) pids.push_back(p);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (pid_t p : pids) {
    for (int i = 0; i < 1000; ++i) {
      auto cmd = procscan::ReadProcessCommand(p);
      if (cmd && cmd->exe != self) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return pids;
}

}  // namespace tovra::bench
