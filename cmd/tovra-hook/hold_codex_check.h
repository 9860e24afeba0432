// The Codex counterpart of the Claude Code hold check: Codex runs from the
// user's own .codex folder, the budgeted hook entry lives in the root-owned
// requirements file, and no user or project hooks file registers the hook
// program with a shorter or missing timeout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovra-hook/settings_reader.h"

namespace tovra::hook {

struct CodexCheckResult {
  bool ok = false;
  std::string reason;  // "codex_home_mismatch", "codex_entry_not_managed", "codex_timeout_short"
  std::string why;
};

struct CodexHoldEnv {
  std::string goos;
  std::string home;
  std::string cwd;
  std::string codex_home_env;
  std::string transcript_path;
  ReadFn read;
  OwnerFn owner;
};

CodexCheckResult CheckCodexHoldConfig(std::int64_t budget, const CodexHoldEnv& env);

// The requirements file by operating system; empty when there is none.
std::string CodexRequirementsPath(std::string_view goos);
std::vector<std::string> CodexUserHooksPaths(std::string_view goos, std::string_view home, std::string_view cwd);
std::string CodexHomeMismatch(std::string_view goos, std::string_view home, std::string_view codex_home_env,
                              std::string_view transcript_path);
std::string CodexCleanPath(std::string_view goos, std::string_view path);

// The live owner probe of the requirements file. The Windows build cannot
// check ownership there and always fails, so a Codex call is never held on it.
Result<FileOwner> CodexFileOwnerImpl(const std::string& path);

}  // namespace tovra::hook
