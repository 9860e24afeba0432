#include "internal/onboard/profile_coverage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "internal/onboard/claude_writer.h"
#include "internal/onboard/result.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/platform/build.h"
#include "internal/rootread/rootread.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::onboard {
namespace {

constexpr int64_t kProfileReadLimit = 8 * 1024 * 1024;
constexpr int64_t kPasswdReadLimit = 4 * 1024 * 1024;
constexpr auto kProfileCacheTTL = std::chrono::seconds(60);
constexpr auto kManagedCacheTTL = std::chrono::seconds(30);

constexpr std::string_view kNonHomeProfileNames[] = {"public",       "default",          "default user",
                                                     "all users",    "defaultuser0",     "wdagutilityaccount",
                                                     "shared",       ".localized"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool NonHomeName(std::string_view name) {
  const std::string l = Lower(name);
  return std::find(std::begin(kNonHomeProfileNames), std::end(kNonHomeProfileNames), l) !=
         std::end(kNonHomeProfileNames);
}

bool PlausibleHome(std::string_view home) {
  for (std::string_view bad : {"/", "/none", "/dev/null", "/var/empty", "/nonexistent", "/usr/bin/false"}) {
    if (home == bad) return false;
  }
  return home.starts_with("/") && std::count(home.begin(), home.end(), '/') > 1;
}

bool SameOwner(const struct stat& file, const struct stat& home) {
  // Where the platform reports no file owner, the check agrees.
  if (!platform::build().file_owner) return true;
  return file.st_uid == home.st_uid;
}

struct ProfileCache {
  std::mutex mu;
  bool valid = false;
  bool delivered = false;
  std::chrono::steady_clock::time_point at;
  std::vector<ProfileHookCoverage> list;
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<std::vector<ProfileHookCoverage>(bool)> scan;
};

ProfileCache& Profiles() {
  static ProfileCache c;
  return c;
}

struct ManagedCache {
  std::mutex mu;
  std::map<std::string, std::pair<bool, std::chrono::steady_clock::time_point>, std::less<>> answers;
  std::function<std::chrono::steady_clock::time_point()> clock;
  int runs = 0;
};

ManagedCache& Managed() {
  static ManagedCache c;
  return c;
}

}  // namespace

ProfileHomes ProfileHomesUnder(std::string_view folder) {
  ProfileHomes out;
  if (folder.empty()) return out;
  const std::string dir(folder);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || NonHomeName(name)) continue;
    const std::string path = paths::Join({dir, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out[name] = path;
  }
  ::closedir(d);
  return out;
}

ProfileHomes ReadPasswdHomes(std::string_view passwd_file) {
  ProfileHomes out;
  if (passwd_file.empty()) return out;
  auto text = safeopen::ReadFile(passwd_file, kPasswdReadLimit);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      const size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 6) continue;
    std::string_view account = fields[0];
    std::string_view home = fields[5];
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    if (account.empty() || account.find('/') != std::string_view::npos || !PlausibleHome(home)) continue;
    out[std::string(account)] = std::string(home);
  }
  return out;
}

ProfileHomes UnionProfileHomes(std::string_view folder, std::string_view passwd_file) {
  ProfileHomes out = ProfileHomesUnder(folder);
  for (auto& [user, home] : ReadPasswdHomes(passwd_file)) out[user] = home;
  return out;
}

ProfileHomes UserProfileHomes() {
  // The Windows build has no passwd file.
  return UnionProfileHomes(paths::UserProfilesRoot(), platform::build().is_windows ? "" : "/etc/passwd");
}

Result<std::string> ReadProfileOwnedFile(std::string_view home, std::string_view settings_path) {
  struct stat home_st {};
  if (::stat(std::string(home).c_str(), &home_st) != 0) {
    return Fail(Error::FromErrno(errno, "stat " + std::string(home)));
  }
  // A link that leaves the settings folder is refused.
  auto file = rootread::Open(paths::Dir(settings_path), paths::Base(settings_path));
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + std::string(settings_path)));
  if (!SameOwner(st, home_st)) {
    return Fail(WrapAs(Error("settings file is not owned by the profile's owner"),
                       std::string(settings_path) + ": settings file is not owned by the profile's owner"));
  }
  return rootread::ReadBounded(*file, kProfileReadLimit);
}

ProfileHookCoverage ClassifyProfileHooks(std::string_view user, std::string_view home, bool dropin_delivered) {
  ProfileHookCoverage p;
  p.user = std::string(user);
  p.home = std::string(home);
  p.settings_path = paths::Join({home, ".claude", "settings.json"});
  const std::string claude_dir = paths::Join({home, ".claude"});
  struct stat st {};
  if (::stat(claude_dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      p.state = "no_agent";
    } else if (err == EACCES || err == EPERM) {
      // The daemon never counts as the superuser on this build.
      p.state = "no_access";
      p.error = Error::FromErrno(err, "stat " + claude_dir).Text();
    } else {
      p.state = "unreadable";
      p.error = Error::FromErrno(err, "stat " + claude_dir).Text();
    }
    return p;
  }
  if (dropin_delivered) {
    p.state = "covered";
    return p;
  }
  auto bytes = ReadProfileOwnedFile(home, p.settings_path);
  if (!bytes) {
    if (IsNotExist(bytes.error())) {
      p.state = "unprotected";
      p.missing_hook_events = AllClaudeHookEventNames();
    } else {
      p.state = "unreadable";
      p.error = bytes.error().Text();
    }
    return p;
  }
  LaneCoverage lanes = ClaudeCoverage(*bytes);
  if (!lanes.unreadable.empty()) {
    p.state = "unreadable";
    p.error = "unreadable: " + lanes.unreadable;
    return p;
  }
  p.missing_hook_events = lanes.hook_events_missing;
  const size_t all = AllClaudeHookEventNames().size();
  p.state = p.missing_hook_events.empty() ? "covered" : p.missing_hook_events.size() < all ? "partial" : "unprotected";
  return p;
}

std::vector<ProfileHookCoverage> ScanProfileHookCoverage(const ProfileHomes& homes, bool dropin_delivered) {
  std::vector<ProfileHookCoverage> out;
  for (const auto& [user, home] : homes) out.push_back(ClassifyProfileHooks(user, home, dropin_delivered));
  return out;
}

void SetProfileCoverageCacheForTest(std::function<std::chrono::steady_clock::time_point()> clock,
                                    std::function<std::vector<ProfileHookCoverage>(bool)> scan) {
  ProfileCache& c = Profiles();
  std::lock_guard lock(c.mu);
  c.clock = std::move(clock);
  c.scan = std::move(scan);
  c.valid = false;
}

std::vector<ProfileHookCoverage> CachedProfileHookCoverage(bool dropin_delivered) {
  ProfileCache& c = Profiles();
  std::lock_guard lock(c.mu);
  const auto now = c.clock ? c.clock() : std::chrono::steady_clock::now();
  if (c.valid && c.delivered == dropin_delivered && now - c.at < kProfileCacheTTL) return c.list;
  c.list = c.scan ? c.scan(dropin_delivered) : ScanProfileHookCoverage(UserProfileHomes(), dropin_delivered);
  c.delivered = dropin_delivered;
  c.at = now;
  c.valid = true;
  return c.list;
}

HookProfilesState HookProfilesStateFor(std::string_view root, const std::vector<ProfileHookCoverage>& list,
                                       bool dropin_delivered) {
  HookProfilesState s;
  s.root = std::string(root);
  s.system_wide = dropin_delivered;
  for (const ProfileHookCoverage& p : list) {
    if (p.state == "covered") {
      ++s.covered;
      ++s.agent_profiles;
    } else if (p.state == "no_agent") {
      ++s.no_agent;
    } else if (p.state == "no_access") {
      ++s.no_access;
    } else {
      ++s.uncovered;
      ++s.agent_profiles;
      if (p.Gap()) s.gaps.push_back({p.user, p.settings_path, p.state, p.missing_hook_events, p.error});
    }
  }
  return s;
}

HookProfilesState HookProfilesSnapshot(std::string_view managed_dir, std::string_view data_dir,
                                       const InterceptionDisabledFn& interception_disabled) {
  const bool delivered = HarnessConfigSnapshot(managed_dir, data_dir, interception_disabled).delivered;
  return HookProfilesStateFor(paths::UserProfilesRoot(), CachedProfileHookCoverage(delivered), delivered);
}

bool ClaudeHookInstalled(bool dropin_delivered, const std::vector<ProfileHookCoverage>& list) {
  if (dropin_delivered) return true;
  return std::any_of(list.begin(), list.end(),
                     [](const ProfileHookCoverage& p) { return p.state == "covered" || p.state == "partial"; });
}

bool ClaudeHookInstalledOnHost(std::string_view managed_dir, std::string_view data_dir,
                               const InterceptionDisabledFn& interception_disabled) {
  const bool delivered = HarnessConfigSnapshot(managed_dir, data_dir, interception_disabled).delivered;
  return ClaudeHookInstalled(delivered, CachedProfileHookCoverage(delivered));
}

std::optional<std::string> ReadRootOnlyFile(std::string_view path) {
  const std::string p = paths::Clean(path);
  if (!paths::IsAbs(p)) return std::nullopt;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  // No ownership and mode test admits a root-only file on this build.
  return std::nullopt;
}

bool ClaudeDropInRegistersHook(std::string_view bytes) {
  auto doc = ParseSettingsObject(bytes);
  if (!doc) return false;
  if (auto off = doc->find("disableAllHooks"); off != doc->end() && off->second == JNode(true)) return false;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->second.IsObject()) return false;
  auto pre = hooks->second.Object()->find("PreToolUse");
  if (pre == hooks->second.Object()->end()) return false;
  auto raw = EncodeSettings(pre->second);
  return raw && raw->find(paths::Base(paths::TovraHookBinary())) != std::string::npos;
}

bool ClaudeManagedTopDisablesHooks(std::string_view managed_dir) {
  auto bytes = rootread::Under(managed_dir, "managed-settings.json", kProfileReadLimit);
  if (!bytes) return !IsNotExist(bytes.error());
  auto doc = ParseSettingsObject(*bytes);
  if (!doc) return true;
  auto off = doc->find("disableAllHooks");
  return off != doc->end() && off->second == JNode(true);
}

bool ClaudeManagedHookInstalled(std::string_view dropin_path, std::string_view managed_dir) {
  auto bytes = ReadRootOnlyFile(dropin_path);
  if (!bytes) return false;
  return ClaudeDropInRegistersHook(*bytes) && !ClaudeManagedTopDisablesHooks(managed_dir);
}

void SetManagedHookCacheForTest(std::function<std::chrono::steady_clock::time_point()> clock) {
  ManagedCache& c = Managed();
  std::lock_guard lock(c.mu);
  c.clock = std::move(clock);
  c.answers.clear();
  c.runs = 0;
}

int ManagedHookProbeRunsForTest() {
  ManagedCache& c = Managed();
  std::lock_guard lock(c.mu);
  return c.runs;
}

bool ManagedHookInstalled(std::string_view platform) {
  if (platform != "claude-code") return false;
  ManagedCache& c = Managed();
  std::lock_guard lock(c.mu);
  const auto now = c.clock ? c.clock() : std::chrono::steady_clock::now();
  if (auto it = c.answers.find(platform); it != c.answers.end() && now - it->second.second < kManagedCacheTTL) {
    return it->second.first;
  }
  ++c.runs;
  const bool answer = ClaudeManagedHookInstalled(paths::TovraClaudeManagedDropIn(), paths::ClaudeCodeManagedSettingsDir());
  c.answers[std::string(platform)] = {answer, now};
  return answer;
}

}  // namespace tovra::onboard
