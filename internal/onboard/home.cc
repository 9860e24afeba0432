#include "internal/onboard/home.h"

#include <pwd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/platform/known_folders.h"

namespace tovra::onboard {

Result<std::string> ConsoleUserHome() {
  const char* sudo_user = std::getenv("SUDO_USER");
  if (sudo_user != nullptr && *sudo_user != '\0' && std::string_view(sudo_user) != "root") {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(sudo_user, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
      std::string profile = paths::Join({platform::UserProfilesFolder(), sudo_user});
      if (DirExists(profile)) return profile;
      return std::string(found->pw_dir);
    }
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::string(home);
}

}  // namespace tovra::onboard
