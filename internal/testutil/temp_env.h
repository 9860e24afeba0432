// Test support: a fresh temporary folder per test, with the machine folders
// (ProgramData, ProgramFiles, TOVRA_USER_PROFILES, HOME, Claude Code's managed
// settings folder TOVRA_CLAUDE_MANAGED_DIR, the agents' system install
// folders under TOVRA_SYSTEM_ROOT) and the system CA
// bundle (TOVRA_SYSTEM_CA_BUNDLE, "system-ca-bundle.crt", absent until a test
// writes it) pointed into it so a test can never reach the real machine's
// files, and the process facts scoped to the test's own descendants
// (TOVRA_PROCESS_SCOPE_PID). Removed when destroyed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovra::testutil {

class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path Path(const std::string& rel) const { return root_ / rel; }

  // Sets an environment variable for the life of this object.
  void SetEnv(const std::string& name, const std::string& value);
  void UnsetEnv(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes bytes to a file, creating parents; aborts the test on failure.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);
// Places a built program at `to` as a hard link to `from`, copying only where
// the two folders are on different file systems: the sanitizer builds'
// images run to hundreds of megabytes, and tests run side by side.
// The link shares the build's file, so callers must not change its mode or
// bytes through `to`.
void LinkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to);
// Every entry under dir (relative names) with what it is: a file's bytes, a
// link's target after "-> ", or "<fifo>" / "<dir>".
std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir);
// The contents of every file in dir whose name does not start with a dot, in
// the folder's order (empty when dir cannot be read).
std::vector<std::string> ReadFolderFiles(const std::filesystem::path& dir);
// s with every byte outside printable ASCII, and the backslash, as \xNN.
std::string EscapedBytes(const std::string& s);

}  // namespace tovra::testutil
