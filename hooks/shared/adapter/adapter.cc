#include "hooks/shared/adapter/adapter.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tovra::adapter {

std::string OSEnv::CWD() const {
  if (!getwd) return {};
  auto r = getwd();
  return r ? *r : std::string();
}

std::string OSEnv::Get(std::string_view name) const {
  if (!getenv) return {};
  return getenv(name);
}

OSEnv ProcessEnv() {
  OSEnv e;
  e.getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  e.getwd = []() -> Result<std::string> {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Error("getwd failed"));
    return std::string(buf);
  };
  return e;
}

}  // namespace tovra::adapter
