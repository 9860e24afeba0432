// Per user profile: does the user's Claude Code configuration register the
// hook program for every event onboarding installs; and does the
// machine-wide drop-in register it in a form that can be trusted. Only
// reads; every failure becomes a profile state or a false answer. The daemon
// reads these for the health record, the hook-coverage checks and agent
// identification.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/onboard/dropin_probe.h"

namespace tovra::onboard {

using ProfileHomes = std::map<std::string, std::string>;

struct ProfileHookCoverage {
  std::string user;
  std::string home;
  std::string settings_path;
  // "covered", "partial", "unprotected", "no_agent", "no_access" or "unreadable".
  std::string state;
  std::vector<std::string> missing_hook_events;
  std::string error;

  bool Gap() const { return state == "partial" || state == "unreadable" || state == "unprotected"; }
  bool operator==(const ProfileHookCoverage&) const = default;
};

struct HookProfileGap {
  std::string user;
  std::string settings_path;
  std::string state;
  std::vector<std::string> missing_hook_events;
  std::string error;
};

// The local API's "hook_profiles" block.
struct HookProfilesState {
  std::string root;
  bool system_wide = false;
  int agent_profiles = 0;
  int no_agent = 0;
  int covered = 0;
  int uncovered = 0;
  int no_access = 0;
  std::vector<HookProfileGap> gaps;
};

// Sub-folders of folder that can be homes (not Public, Default User, ...).
ProfileHomes ProfileHomesUnder(std::string_view folder);
// Accounts and homes of a passwd-format file; empty when it cannot be read.
ProfileHomes ReadPasswdHomes(std::string_view passwd_file);
// The profile folder's homes, the passwd file's on top.
ProfileHomes UnionProfileHomes(std::string_view folder, std::string_view passwd_file);
// The machine's user-profiles folder; this build has no passwd file.
ProfileHomes UserProfileHomes();

ProfileHookCoverage ClassifyProfileHooks(std::string_view user, std::string_view home, bool dropin_delivered);
// The settings file, read only when it stays inside its folder, is owned by
// the home's owner and holds at most 8 MiB.
Result<std::string> ReadProfileOwnedFile(std::string_view home, std::string_view settings_path);
// Sorted by user name.
std::vector<ProfileHookCoverage> ScanProfileHookCoverage(const ProfileHomes& homes, bool dropin_delivered);

// The last scan of UserProfileHomes, redone when older than 60 seconds or
// made for the other drop-in answer. Callers wait for one scan.
std::vector<ProfileHookCoverage> CachedProfileHookCoverage(bool dropin_delivered);
// Tests only: the cache's clock and scan (empty: the defaults); forgets the cache.
void SetProfileCoverageCacheForTest(std::function<std::chrono::steady_clock::time_point()> clock,
                                    std::function<std::vector<ProfileHookCoverage>(bool)> scan);

HookProfilesState HookProfilesStateFor(std::string_view root, const std::vector<ProfileHookCoverage>& list,
                                       bool dropin_delivered);
// The drop-in's delivered answer (HarnessConfigSnapshot), the cached list
// for it, the profiles folder as root.
HookProfilesState HookProfilesSnapshot(std::string_view managed_dir, std::string_view data_dir,
                                       const InterceptionDisabledFn& interception_disabled);

// Claude Code's hooks reach the hook program somewhere on this host: the
// drop-in is delivered, or some profile is "covered" or "partial".
bool ClaudeHookInstalled(bool dropin_delivered, const std::vector<ProfileHookCoverage>& list);
// The same over the drop-in probe and the cached profile list.
bool ClaudeHookInstalledOnHost(std::string_view managed_dir, std::string_view data_dir,
                               const InterceptionDisabledFn& interception_disabled);

// Whether the machine-wide managed settings register the hook program for
// the platform in a form that can be trusted; cached 30 seconds per platform.
bool ManagedHookInstalled(std::string_view platform);
bool ClaudeManagedHookInstalled(std::string_view dropin_path, std::string_view managed_dir);
bool ClaudeDropInRegistersHook(std::string_view bytes);
bool ClaudeManagedTopDisablesHooks(std::string_view managed_dir);
// Nothing passes on this build: no file is taken as writable by root alone.
std::optional<std::string> ReadRootOnlyFile(std::string_view path);
// Tests only: the managed cache's clock and a count of predicate runs.
void SetManagedHookCacheForTest(std::function<std::chrono::steady_clock::time_point()> clock);
int ManagedHookProbeRunsForTest();

}  // namespace tovra::onboard
