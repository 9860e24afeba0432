#include "internal/platform/socket_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "internal/platform/process.h"
#include "internal/platform/process_scope.h"

namespace tovra::platform {
namespace {

bool ParsePID(std::string_view s, int& out) {
  if (s.empty() || s.front() < '1' || s.front() > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out > 0;
}

// Whether pid's descriptor table holds the link text want. A process that
// is gone or unreadable holds nothing.
bool Holds(int pid, std::string_view want) {
  char path[40];
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/fd", pid).out = '\0';
  const int dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return false;
  }
  bool found = false;
  char link[64];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool OwnedBy(int proc_fd, int pid, std::uint32_t uid) {
  char name[16];
  *fmt::format_to_n(name, sizeof name - 1, "{}", pid).out = '\0';
  struct stat st{};
  return ::fstatat(proc_fd, name, &st, 0) == 0 && st.st_uid == uid;
}

}  // namespace

std::vector<int> ScopedProcessesOfUser(std::uint32_t uid) {
  std::vector<int> out;
  const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return out;
  if (const std::optional<int> scope = ProcessScopePID()) {
    for (int pid : ProcessDescendants(*scope)) {
      if (OwnedBy(proc_fd, pid, uid)) out.push_back(pid);
    }
    ::close(proc_fd);
    return out;
  }
  const int list_fd = ::dup(proc_fd);
  DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (d == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(proc_fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    int pid = 0;
    if (!ParsePID(e->d_name, pid)) continue;
    if (OwnedBy(proc_fd, pid, uid)) out.push_back(pid);
  }
  ::closedir(d);
  ::close(proc_fd);
  return out;
}

Result<std::vector<int>> SocketHolders(std::uint64_t inode, const std::vector<int>& candidates, std::size_t limit,
                                       std::chrono::steady_clock::time_point deadline) {
  const std::string want = fmt::format("socket:[{}]", inode);
  std::vector<int> holders;
  for (std::size_t i = 0; i < candidates.size() && holders.size() < limit; ++i) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Errorf("socket holder scan passed its deadline after {} of {} processes", i, candidates.size()));
    }
    if (Holds(candidates[i], want)) holders.push_back(candidates[i]);
  }
  return holders;
}

}  // namespace tovra::platform
