#include "cmd/tovra-hook/proc_facts.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace tovra::hook {

std::int64_t ParentPid() { return static_cast<std::int64_t>(::getppid()); }
std::int64_t SelfPid() { return static_cast<std::int64_t>(::getpid()); }

namespace {

// The name of uid in the local account file, read with one open and read;
// nullopt when the file or the entry is missing.
std::optional<std::string> LocalAccountName(uid_t uid) {
  const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  while (text.size() < (1u << 20)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::string want = std::to_string(uid);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // name:password:uid:...
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || c1 == 0 || line.front() == '+' || line.front() == '-') continue;
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::size_t c3 = line.find(':', c2 + 1);
    if (c3 == std::string_view::npos) continue;
    if (line.substr(c2 + 1, c3 - c2 - 1) == want) return std::string(line.substr(0, c1));
  }
  return std::nullopt;
}

std::string LookUpCurrentUser() {
  // The local account file answers for local accounts without the name
  // service's start (its cache daemon probes and configuration parse);
  // accounts it does not hold go to the name service.
  const uid_t uid = ::geteuid();
  if (auto name = LocalAccountName(uid)) return *name;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      pw.pw_name == nullptr) {
    return {};
  }
  return pw.pw_name;
}

}  // namespace

std::string CurrentUser() {
  // Looked up once per process: the frame and the spool's file name both
  // use it.
  static const std::string name = LookUpCurrentUser();
  return name;
}

std::string WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace tovra::hook
