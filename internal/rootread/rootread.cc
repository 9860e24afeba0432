#include "internal/rootread/rootread.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "internal/paths/filepath.h"
#include "internal/safeopen/fdio.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::rootread {
namespace {

// Links followed in one resolution before it counts as a loop, as the kernel does.
constexpr int kMaxLinks = 40;

Error Escapes(std::string_view name) {
  return Error::FromCode(std::error_code(EXDEV, std::generic_category()),
                         fmt::format("openat {}: path escapes from parent", name));
}

Error OpenatError(int err, std::string_view name) { return Error::FromErrno(err, fmt::format("openat {}", name)); }

std::deque<std::string> Split(std::string_view s) {
  std::deque<std::string> parts;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    parts.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The link text of `comp` in dirfd, or nullopt when it is not a link.
std::optional<std::string> ReadLink(int dirfd, const std::string& comp) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, comp.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

enum class Openat2 { kUnknown, kAvailable, kMissing };
std::atomic<Openat2> g_openat2{Openat2::kUnknown};

}  // namespace

namespace detail {

Result<int> OpenBeneathWalk(int dirfd, std::string_view name, int flags) {
  if (name.empty()) return Fail(OpenatError(ENOENT, name));
  if (name.front() == '/') return Fail(Escapes(name));
  // Descriptors of the folders entered so far; the root itself is not owned.
  std::vector<int> stack;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{stack};
  auto top = [&] { return stack.empty() ? dirfd : stack.back(); };

  std::deque<std::string> todo = Split(name);
  int links = 0;
  while (!todo.empty()) {
    std::string comp = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    if (comp.empty() || comp == ".") comp = ".";
    if (comp == "..") {
      if (stack.empty()) return Fail(Escapes(name));
      ::close(stack.back());
      stack.pop_back();
      comp = ".";
    }
    if (last) {
      int fd = ::openat(top(), comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return fd;
      int err = errno;
      if (err == EINTR) {
        todo.push_front(comp);
        continue;
      }
      std::optional<std::string> target;
      if (err == ELOOP && comp != ".") target = ReadLink(top(), comp);
      if (!target) return Fail(OpenatError(err, name));
      if (++links > kMaxLinks) return Fail(OpenatError(ELOOP, name));
      if (target->empty()) return Fail(OpenatError(ENOENT, name));
      if (target->front() == '/') return Fail(Escapes(name));
      for (auto it = Split(*target); !it.empty(); it.pop_back()) todo.push_front(it.back());
      continue;
    }
    if (comp == ".") continue;
    int fd = ::openat(top(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(fd);
        fd = -1;
        errno = ENOTDIR;
      } else {
        stack.push_back(fd);
        continue;
      }
    }
    int err = errno;
    if (err == EINTR) {
      todo.push_front(comp);
      continue;
    }
    std::optional<std::string> target;
    if (err == ELOOP || err == ENOTDIR) target = ReadLink(top(), comp);
    if (!target) return Fail(OpenatError(err, name));
    if (++links > kMaxLinks) return Fail(OpenatError(ELOOP, name));
    if (target->empty()) return Fail(OpenatError(ENOENT, name));
    if (target->front() == '/') return Fail(Escapes(name));
    for (auto it = Split(*target); !it.empty(); it.pop_back()) todo.push_front(it.back());
  }
  // Only reached for a name that ends in a link expansion handled above.
  return Fail(OpenatError(ENOENT, name));
}

}  // namespace detail

Result<int> OpenBeneath(int dirfd, std::string_view name, int flags) {
  if (g_openat2.load(std::memory_order_relaxed) != Openat2::kMissing) {
    if (name.empty()) return Fail(OpenatError(ENOENT, name));
    std::string n(name);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dirfd, n.c_str(), &how, sizeof how);
      if (fd >= 0) {
        g_openat2.store(Openat2::kAvailable, std::memory_order_relaxed);
        return static_cast<int>(fd);
      }
      int err = errno;
      // A rename or mount racing the lookup: the kernel asks for a retry.
      if ((err == EAGAIN || err == EINTR) && attempt < 16) continue;
      // No such system call, or one a sandbox filters out.
      if ((err == ENOSYS || err == EPERM) && g_openat2.load() != Openat2::kAvailable) {
        g_openat2.store(Openat2::kMissing, std::memory_order_relaxed);
        break;
      }
      if (err == EXDEV) return Fail(Escapes(name));
      return Fail(OpenatError(err, name));
    }
  }
  return detail::OpenBeneathWalk(dirfd, name, flags);
}

Result<safeopen::File> Open(std::string_view root, std::string_view name) {
  std::string root_text(root);
  int rootfd = ::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return Fail(Error::FromErrno(errno, "open " + root_text));
  safeopen::File root_file(rootfd, root_text);
  auto fd = OpenBeneath(rootfd, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  safeopen::File file(*fd, paths::Join({root, name}));
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + file.name()));
  if (!S_ISREG(st.st_mode)) {
    return Fail(WrapAs(Error(kErrNotRegularFile), fmt::format("{}: {} ({})", file.name(), kErrNotRegularFile.text,
                                                              safeopen::FileTypeString(st.st_mode))));
  }
  int fl = ::fcntl(file.fd(), F_GETFL);
  if (fl >= 0) ::fcntl(file.fd(), F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

Result<std::string> Under(std::string_view root, std::string_view name, int64_t limit) {
  auto file = Open(root, name);
  if (!file) return Fail(file.error());
  return ReadBounded(*file, limit);
}

Result<safeopen::File> OpenPath(std::string_view path) {
  std::string p(path);
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return Fail(Error::FromErrno(errno, "lstat " + p));
  std::string real(resolved);
  std::free(resolved);
  return Open(paths::Dir(real), paths::Base(real));
}

Result<std::string> Path(std::string_view path, int64_t limit) {
  auto file = OpenPath(path);
  if (!file) return Fail(file.error());
  return ReadBounded(*file, limit);
}

Result<std::string> ReadBounded(const safeopen::File& file, int64_t limit) {
  if (limit <= 0) limit = kDefaultReadLimit;
  const uint64_t want = static_cast<uint64_t>(limit) + 1;
  auto out = safeopen::ReadUpTo(file.fd(), want, 64 * 1024, "read " + file.name());
  if (!out) return out;
  if (out->size() > static_cast<uint64_t>(limit)) {
    return Fail(WrapAs(Error(kErrReadLimit), fmt::format("{}: {} ({} bytes)", file.name(), kErrReadLimit.text, limit)));
  }
  return out;
}

}  // namespace tovra::rootread
