#include "internal/platform/known_folders.h"

#include <cstdlib>

namespace tovra::platform {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

}  // namespace

std::string ProgramDataFolder() { return EnvOr("ProgramData", "/var/lib"); }
std::string ProgramFilesFolder() { return EnvOr("ProgramFiles", "/opt"); }
std::string UserProfilesFolder() { return EnvOr("TOVRA_USER_PROFILES", "/home"); }

}  // namespace tovra::platform
