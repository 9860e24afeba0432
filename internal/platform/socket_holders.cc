#include "internal/platform/socket_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "internal/platform/process.h"
#include "internal/platform/process_scope.h"
#include "internal/platform/unique_fd.h"

namespace tovra::platform {
namespace {

bool ParsePID(std::string_view s, int& out) {
  if (s.empty() || s.front() < '1' || s.front() > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out > 0;
}

// Whether pid runs as uid and its descriptor table holds the link text
// want. A process that is gone or unreadable holds nothing. The table is
// read with getdents64 into a buffer on the stack: one open, a read or two
// and a link read a descriptor.
bool Holds(int proc_fd, int pid, std::uint32_t uid, std::string_view want) {
  char path[24];
  *fmt::format_to_n(path, sizeof path - 1, "{}/fd", pid).out = '\0';
  UniqueFd dir(::openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return false;
  // The table belongs to the process's user (root's for one that may not
  // be inspected).
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != uid) return false;
  alignas(8) char buf[4096];
  char link[64];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir.get(), buf, sizeof buf);
    if (n <= 0) return false;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      if (e->d_name[0] == '.') continue;
      const ssize_t len = ::readlinkat(dir.get(), e->d_name, link, sizeof link);
      if (len > 0 && std::string_view(link, static_cast<std::size_t>(len)) == want) return true;
    }
  }
}

}  // namespace

std::vector<int> ScopedProcesses() {
  if (const std::optional<int> scope = ProcessScopePID()) return ProcessDescendants(*scope);
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    int pid = 0;
    if (ParsePID(e->d_name, pid)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

Result<std::vector<int>> SocketHolders(std::uint64_t inode, std::uint32_t uid, const std::vector<int>& candidates,
                                       std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  const std::string want = fmt::format("socket:[{}]", inode);
  std::vector<int> holders;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.ok()) return Fail(Error::FromErrno(errno, "open /proc"));
  for (std::size_t i = 0; i < candidates.size() && holders.size() < limit; ++i) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Errorf("socket holder scan passed its deadline after {} of {} processes", i, candidates.size()));
    }
    if (Holds(proc.get(), candidates[i], uid, want)) holders.push_back(candidates[i]);
  }
  return holders;
}

}  // namespace tovra::platform
