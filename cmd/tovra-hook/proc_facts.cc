#include "cmd/tovra-hook/proc_facts.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace tovra::hook {

std::int64_t ParentPid() { return static_cast<std::int64_t>(::getppid()); }
std::int64_t SelfPid() { return static_cast<std::int64_t>(::getpid()); }

std::string CurrentUser() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      pw.pw_name == nullptr) {
    return {};
  }
  return pw.pw_name;
}

std::string WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string ResolveLinks(const std::string& path) {
  if (path.empty()) return path;
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return path;
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace tovra::hook
