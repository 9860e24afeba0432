// Test support: processes a test starts for itself and reads the facts of,
// with the process scope seam (TOVRA_PROCESS_SCOPE_PID) set to the test's
// own pid, so that no test reads or tracks a process it did not start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovra::testutil {

// Sets TOVRA_PROCESS_SCOPE_PID to this process for the life of the object
// (restoring what was there before).
class OwnProcessScope {
 public:
  OwnProcessScope();
  ~OwnProcessScope();
  OwnProcessScope(const OwnProcessScope&) = delete;
  OwnProcessScope& operator=(const OwnProcessScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

struct OwnChildOptions {
  std::filesystem::path cwd;          // empty: this process's
  std::optional<std::uint32_t> uid;   // set: the child drops to it (and its group) before exec
  bool raise_arg_limit = false;       // allows a command line of several MiB
};

// A child that runs exe with argv (argv[0] as given) and stays until its
// standard input closes (a shell told to "read x", a sleeping program) or it
// is ended. Destroying it closes its input, then kills and reaps it if it
// is still there, so no test leaves a process behind.
class OwnChild {
 public:
  OwnChild(const std::string& exe, const std::vector<std::string>& argv, const OwnChildOptions& options = {});
  ~OwnChild();
  OwnChild(const OwnChild&) = delete;
  OwnChild& operator=(const OwnChild&) = delete;

  pid_t pid() const { return pid_; }
  // Closes the child's input (a "read x" shell ends) without reaping.
  void CloseInput();
  // Kills and reaps it; afterwards pid() names no process of this test.
  void EndAndReap();
  // Waits (up to 10 s) until the child has exited and is a zombie.
  bool WaitZombie();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// Polls until pred holds, at most 10 s.
bool WaitUntil(const std::function<bool()>& pred);

// Copies the file at from to to, executable.
void CopyProgram(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovra::testutil
