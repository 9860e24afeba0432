#include "internal/paths/absolute.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/paths/filepath.h"

namespace tovra::paths {

namespace {

// The account file is read whole up to this size; local files are far
// smaller.
constexpr std::size_t kAccountFileCap = 1u << 20;

// The kernel's own bound on links followed in one lookup.
constexpr int kMaxLinks = 40;

std::string ReadSmallFile(std::string_view path) {
  std::string text;
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[16384];
  while (text.size() < kAccountFileCap) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Field i (from 0) of a ":"-separated line; nothing past the last field.
std::string_view Field(std::string_view line, int i) {
  for (; i > 0; --i) {
    const std::size_t c = line.find(':');
    if (c == std::string_view::npos) return {};
    line.remove_prefix(c + 1);
  }
  return line.substr(0, line.find(':'));
}

void AppendElement(std::string& resolved, std::string_view name) {
  if (resolved.empty() || resolved.back() != '/') resolved.push_back('/');
  resolved.append(name);
}

void DropElement(std::string& resolved) {
  const std::size_t slash = resolved.rfind('/');
  resolved.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

// One walk over the elements of a path, links substituted as they are met.
class Walk {
 public:
  // The position reached: an absolute path whose first elements exist and
  // hold no link, followed by missing elements (their count).
  struct At {
    std::string resolved = "/";
    int missing = 0;
  };

  // Walks the elements of rest from at.
  void From(At& at, std::string_view rest) {
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        DropElement(at.resolved);
        if (at.missing > 0) --at.missing;
        continue;
      }
      Element(at, name);
    }
  }

 private:
  void Element(At& at, std::string_view name) {
    const std::size_t before = at.resolved.size();
    AppendElement(at.resolved, name);
    // Below a missing element nothing exists, and past the link bound
    // nothing more is looked up.
    if (at.missing > 0 || gave_up_) {
      if (at.missing > 0) ++at.missing;
      return;
    }
    // A name holding a NUL byte names no file.
    if (name.find('\0') != std::string_view::npos) {
      at.missing = 1;
      return;
    }
    const ssize_t n = ::readlink(at.resolved.c_str(), buf_, sizeof buf_);
    if (n < 0) {
      // EINVAL: it exists and is not a link. Anything else (missing, not a
      // folder, unreadable, too long) leaves it unresolved.
      if (errno != EINVAL) at.missing = 1;
      return;
    }
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof buf_) {
      at.missing = 1;
      return;
    }
    if (links_left_ == 0) {
      gave_up_ = true;
      return;
    }
    --links_left_;
    // The target is walked from the link's folder (from "/" when absolute);
    // it is copied out of the buffer, which the walk reuses.
    const std::string link(buf_, static_cast<std::size_t>(n));
    At sub;
    if (link.front() != '/') {
      sub.resolved = at.resolved.substr(0, before);
      if (sub.resolved.empty()) sub.resolved = "/";
    }
    From(sub, link);
    // After a loop this element stays as written and the rest follows it
    // lexically.
    if (!gave_up_) at = std::move(sub);
  }

  char buf_[PATH_MAX];
  int links_left_ = kMaxLinks;
  bool gave_up_ = false;
};

}  // namespace

std::string LocalAccountHome(std::string_view name, std::string_view account_file) {
  if (name.empty() || name.find(':') != std::string_view::npos) return {};
  const std::string text = ReadSmallFile(account_file);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // "+" and "-" lines hand over to the name service, which is not asked.
    if (line.empty() || line.front() == '+' || line.front() == '-') continue;
    if (Field(line, 0) != name) continue;
    const std::string_view home = Field(line, 5);
    return IsAbs(home) ? std::string(home) : std::string();
  }
  return {};
}

std::string AnchorPath(std::string_view path, std::string_view cwd, std::string_view home,
                       std::string_view account_file) {
  if (path.empty()) return {};
  if (IsAbs(path)) return std::string(path);
  std::string base;
  std::string_view rest = path;
  if (path.front() == '~') {
    const std::size_t slash = path.find('/');
    const std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    base = user.empty() ? std::string(home) : LocalAccountHome(user, account_file);
    rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  } else {
    base = std::string(cwd);
  }
  if (!IsAbs(base)) return {};
  if (rest.empty()) return base;
  AppendElement(base, rest);
  return base;
}

std::string ResolveLinksLeniently(std::string_view absolute) {
  if (!IsAbs(absolute)) return Clean(absolute);
  Walk walk;
  Walk::At at;
  walk.From(at, absolute);
  return std::move(at.resolved);
}

std::string MakeAbsolute(std::string_view path, std::string_view cwd, std::string_view home,
                         std::string_view account_file) {
  const std::string anchored = AnchorPath(path, cwd, home, account_file);
  if (anchored.empty()) return std::string(path);
  return ResolveLinksLeniently(anchored);
}

}  // namespace tovra::paths
