// Finding an agent's own executable for a probe that must run it (the Codex
// hook-trust probe). Whatever a search path offers under an agent's name
// could be any file placed earlier on it, so only a fixed list of install
// folders is searched, every link is resolved, and a candidate counts only
// when its real location is a regular file inside one of a fixed list of
// install roots. Nothing here runs anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::onboard {

inline constexpr Sentinel kErrNotAProbedHarness{"not a harness binary a probe runs"};

// The first contained candidate of "claude" or "codex" for the home; the
// not-found error names every folder searched. Any other name fails
// wrapping kErrNotAProbedHarness.
Result<std::string> ResolveHarnessBinary(std::string_view name, std::string_view home);
// Every contained candidate in search order, without duplicates; empty for
// names other than "claude" and "codex".
std::vector<std::string> HarnessBinaryCandidates(std::string_view name, std::string_view home);
// The system folders of paths::SystemInstallDirs(), then the per-user ones of
// the link-resolved home (when it is absolute).
std::vector<std::string> HarnessInstallDirsFor(std::string_view home);
// The roots of those system folders, then the per-user roots.
std::vector<std::string> HarnessInstallRootsFor(std::string_view home);
// The link-resolved path when it is a regular file inside one of roots.
Result<std::string> ContainedHarnessBinary(std::string_view path, const std::vector<std::string>& roots);

}  // namespace tovra::onboard
