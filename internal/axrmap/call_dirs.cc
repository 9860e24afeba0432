#include "internal/axrmap/call_dirs.h"

#include <cstdlib>

#include "internal/axrmap/canon.h"
#include "internal/paths/filepath.h"

namespace tovra::axrmap {

CallDirs CallDirs::FromCall(std::string_view cwd, std::string_view home, std::string_view tmp) {
  CallDirs d;
  d.cwd_.value = cwd.empty() ? std::string("/") : std::string(cwd);
  d.home_.value = std::string(home);
  d.tmp_.value = std::string(tmp);
  return d;
}

CallDirs CallDirs::Canonical(std::string_view cwd, std::string_view home, std::string_view tmp) {
  CallDirs d;
  d.cwd_ = {std::string(cwd), true};
  d.home_ = {std::string(home), true};
  d.tmp_ = {std::string(tmp), true};
  return d;
}

const std::string& CallDirs::Cwd() {
  if (!cwd_.done) {
    cwd_.value = CanonPathPlain(cwd_.value);
    cwd_.done = true;
  }
  return cwd_.value;
}

const std::string& CallDirs::Home() {
  if (!home_.done) {
    if (home_.value.empty()) home_.value = HomeDir();
    if (home_.value.empty()) home_.value = "~";
    home_.value = CanonPathPlain(home_.value);
    home_.done = true;
  }
  return home_.value;
}

const std::string& CallDirs::Tmp() {
  if (!tmp_.done) {
    if (tmp_.value.empty()) {
      if (const char* env = std::getenv("TMPDIR"); env != nullptr) tmp_.value = env;
    }
    if (!tmp_.value.empty()) tmp_.value = CanonPathPlain(tmp_.value);
    tmp_.done = true;
  }
  return tmp_.value;
}

std::string Dirs::Canon(std::string_view path) {
  // An absolute path that is no "~" form never looks at either folder, and
  // a home of "/" expands nothing.
  if (path.starts_with('~')) return CanonPath(path, Cwd(), Home());
  if (paths::IsAbs(path)) return CanonPath(path, "/", "/");
  return CanonPath(path, Cwd(), "/");
}

}  // namespace tovra::axrmap
