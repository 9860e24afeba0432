#include "internal/paths/paths.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/paths/filepath.h"
#include "internal/platform/known_folders.h"

namespace tovra::paths {
namespace {

// A folder resolved on first use and kept; the reset exists for tests only.
class CachedFolder {
 public:
  explicit CachedFolder(std::function<std::string()> resolve) : resolve_(std::move(resolve)) {}
  std::string Get() {
    std::call_once(*once_, [this] { value_ = resolve_(); });
    return value_;
  }
  void Reset() {
    once_ = std::make_unique<std::once_flag>();
    value_.clear();
  }

 private:
  std::function<std::string()> resolve_;
  std::unique_ptr<std::once_flag> once_ = std::make_unique<std::once_flag>();
  std::string value_;
};

// The platform answers the stand-in fallbacks itself when its variable is unset.
std::string Folder(std::string (*ask)(), const char* fallback) {
  std::string path = ask();
  if (path.empty()) path = fallback;
  return path;
}

CachedFolder& DataRoot() {
  static CachedFolder folder([] {
    return Join({Folder(platform::ProgramDataFolder, "/var/lib"), "Tovra"});
  });
  return folder;
}

CachedFolder& ProgramRoot() {
  static CachedFolder folder([] {
    return Join({Folder(platform::ProgramFilesFolder, "/opt"), "Tovra"});
  });
  return folder;
}

CachedFolder& ProfilesRoot() {
  static CachedFolder folder([] { return Clean(Folder(platform::UserProfilesFolder, "/home")); });
  return folder;
}

}  // namespace

std::string ProgramDataRoot() { return DataRoot().Get(); }
std::string LogDir() { return Join({ProgramDataRoot(), "logs"}); }

std::string LogFile() {
  const char* env = std::getenv("TOVRA_LOG_FILE");
  if (env != nullptr && *env != '\0') return env;
  return Join({LogDir(), "tovra.log"});
}

std::string SystemDataDir() { return Join({ProgramDataRoot(), "data"}); }
std::string ConfigDir() { return Join({ProgramDataRoot(), "config"}); }
std::string RootDataDir() { return SystemDataDir(); }
std::string KernelKillFile() { return Join({ConfigDir(), "es-auth-kill"}); }
std::string ProgramFilesTovraDir() { return ProgramRoot().Get(); }
std::string TovraHookBinary() { return Join({ProgramFilesTovraDir(), "tovra-hook"}); }
std::string UserProfilesRoot() { return ProfilesRoot().Get(); }

std::string ClaudeCodeManagedSettingsDir() {
  const char* dir = std::getenv("TOVRA_CLAUDE_MANAGED_DIR");
  if (dir != nullptr && *dir != '\0') return Clean(dir);
  return "/etc/claude-code";
}

std::string TovraClaudeManagedDropIn() {
  return Join({ClaudeCodeManagedSettingsDir(), "managed-settings.d", "10-tovra-trust.json"});
}

void ResetCacheForTest() {
  DataRoot().Reset();
  ProgramRoot().Reset();
  ProfilesRoot().Reset();
}

}  // namespace tovra::paths
