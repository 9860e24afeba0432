#include "internal/daemon/user_homes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/space.h"

namespace tovra::daemon {
namespace {

constexpr std::array<std::string_view, 10> kNeverHomes{
    "public",       "default",           "default user", "all users",      "defaultuser0",
    "wdagutilityaccount", "systemprofile", "localservice", "networkservice", "desktop.ini"};
constexpr std::array<std::string_view, 6> kNoHomes{"/",           "/none",        "/dev/null",
                                                   "/var/empty", "/nonexistent", "/usr/bin/false"};
constexpr std::size_t kMaxUserNameBytes = 64;
constexpr std::size_t kMaxPasswdLine = 64 * 1024;
constexpr std::int64_t kPasswdReadCap = 16 * 1024 * 1024;
constexpr std::string_view kSource = "the user-profiles directory";

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > kMaxUserNameBytes) return false;
  if (name == "." || name == ".." || name.front() == '.' || name.front() == '-') return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

bool PlausibleHome(std::string_view path) {
  for (std::string_view bad : kNoHomes) {
    if (path == bad) return false;
  }
  if (path.empty() || path.front() != '/') return false;
  const std::string_view trimmed = TrimTrailingSlashes(path);
  return std::count(trimmed.begin(), trimmed.end(), '/') > 1;
}

UserHomes ProfileHomes(std::string_view root, const std::vector<std::string>& names) {
  UserHomes out;
  if (root.empty()) return out;
  for (const std::string& raw : names) {
    const std::string_view name = textfmt::TrimSpaceASCII(raw);
    if (name.empty() || name.front() == '.') continue;
    const std::string lower = textfmt::LowerASCII(name);
    if (std::find(kNeverHomes.begin(), kNeverHomes.end(), lower) != kNeverHomes.end()) continue;
    if (!ValidUserName(name)) continue;
    out[std::string(name)] = paths::Join({std::string(root), std::string(name)});
  }
  return out;
}

UserHomes EnumerateUserHomes() {
  const std::string root = paths::UserProfilesRoot();
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return ProfileHomes(root, names);
}

UserHomes ReadPasswdHomes(std::string_view path) {
  UserHomes out;
  auto text = safeopen::ReadFile(path, kPasswdReadCap);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxPasswdLine) break;
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = textfmt::TrimSpaceASCII(line);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const std::size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 6) continue;
    const std::string_view account = fields[0];
    const std::string_view home = TrimTrailingSlashes(fields[5]);
    if (account.empty() || home.empty() || !ValidUserName(account) || !PlausibleHome(home)) continue;
    out[std::string(account)] = std::string(home);
  }
  return out;
}

void InstallUserHomes(const std::function<void(UserHomes)>& install) {
  UserHomes homes = EnumerateUserHomes();
  std::array<char, 16384> buf{};
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_dir != nullptr) {
    const std::string name = found->pw_name;
    const std::string home = found->pw_dir;
    if (ValidUserName(name) && !home.empty() && home.front() == '/' && !homes.contains(name)) homes[name] = home;
  }
  const std::size_t n = homes.size();
  if (install) install(std::move(homes));
  if (n > 0) {
    log::Info("user-home table resolved: {} users (source: {})", n, kSource);
  } else {
    log::Warn(
        "user-home table is EMPTY (source: {}) — \"~user/...\" paths cannot be classified by location and will "
        "not raise a sensitivity floor",
        kSource);
  }
}

}  // namespace tovra::daemon
