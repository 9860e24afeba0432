// The interactive-session table of this build. A Windows machine answers
// "which sessions exist, who is logged on, which one is on the console, is it
// locked" from its session manager; this machine has none, so the answers come
// from a small table file that operators and tests write:
//
//   # session  user   attach   lock
//   1000       1000   console  unlocked
//   1001       bob    local    locked
//   1002       1002   rdp      unlocked
//
// user is a numeric uid or an account name; attach is "console" (the session
// on the console), "local" (a local session not on the console) or "rdp" (a
// remote-desktop session); lock is "locked", "unlocked" or "unknown". Lines
// starting with '#' and blank lines are ignored. Read without following a
// link, capped at 64 KiB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::platform {

enum class SessionAttach { kConsole, kLocal, kRemote };
enum class SessionLock { kUnknown, kLocked, kUnlocked };

struct SessionTableEntry {
  std::uint32_t session = 0;
  std::uint32_t uid = 0;
  SessionAttach attach = SessionAttach::kLocal;
  SessionLock lock = SessionLock::kUnknown;
};

struct SessionTable {
  std::vector<SessionTableEntry> entries;
  const SessionTableEntry* Find(std::uint32_t session) const;
  // The session attached to the console, if any (the first such entry).
  std::optional<std::uint32_t> Console() const;
};

// <ProgramData>/Tovra/platform/sessions.table
std::string SessionTablePath();
// A line that does not parse fails with "session table line N: <why>".
Result<SessionTable> ParseSessionTable(std::string_view text);
// A missing file is an empty table.
Result<SessionTable> ReadSessionTable(const std::string& path);

}  // namespace tovra::platform
