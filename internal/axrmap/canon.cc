#include "internal/axrmap/canon.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "internal/paths/filepath.h"
#include "internal/textfmt/fold.h"

namespace tovra::axrmap {
namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kCacheCap = 4096;
constexpr int kResolveRounds = 128;

constexpr std::array<std::string_view, 2> kFirmlinkPrefixes{"/System/Volumes/Data", "/private"};
constexpr std::array<std::string_view, 4> kHomeRoots{"/Users", "/home", "/System/Volumes/Data/Users",
                                                     "/System/Volumes/Data/home"};

struct DirEntry {
  std::string resolved;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;  // a folder replaced by a link may reuse its inode
};

// Looked up by a view into the path being resolved, so a hit copies nothing.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using DirCache = std::unordered_map<std::string, DirEntry, ViewHash, std::equal_to<>>;

std::mutex cache_mu;
DirCache& Cache() {
  static auto* m = [] {
    auto* c = new DirCache();
    c->reserve(256);
    return c;
  }();
  return *m;
}

std::shared_mutex homes_mu;
std::map<std::string, std::string>& HomeTable() {
  static auto* t = new std::map<std::string, std::string>();
  return *t;
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string CleanWinSlashes(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return paths::Clean(s);
}

// Whether paths::Clean would give an absolute path back unchanged: one scan
// where cleaning rebuilds the path element by element.
bool IsCleanAbs(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  std::size_t i = 1;
  while (true) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == p.size()) return true;
    i = j + 1;
  }
}

// lstat(2) of a view no longer than kMaxPathBytes.
bool LstatView(std::string_view path, struct stat* st) {
  char buf[kMaxPathBytes + 1];
  std::memcpy(buf, path.data(), path.size());
  buf[path.size()] = '\0';
  return ::lstat(buf, st) == 0;
}

// realpath(3) of one prefix; false when some element does not resolve.
bool OSResolve(const std::string& path, std::string* out) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  *out = buf;
  return true;
}

std::string RealpathUncached(std::string_view raw) {
  std::string cleaned = paths::Clean(raw);
  std::string prefix = cleaned;
  std::string tail;
  if (cleaned.size() >= kMaxPathBytes + 1) {
    const std::size_t cut = cleaned.rfind('/', kMaxPathBytes);
    if (cut == std::string::npos || cut == 0) return cleaned;
    prefix = cleaned.substr(0, cut);
    tail = cleaned.substr(cut + 1);
  }
  for (int i = 0; i < kResolveRounds; ++i) {
    std::string resolved;
    if (OSResolve(prefix, &resolved)) {
      std::string out = paths::Clean(resolved);
      if (!tail.empty()) out = paths::Join({out, tail});
      return out;
    }
    std::string parent = paths::Dir(prefix);
    if (parent == prefix) break;
    const std::string last = paths::Base(prefix);
    tail = tail.empty() ? last : last + "/" + tail;
    prefix = std::move(parent);
  }
  return cleaned;
}

// The link-resolving step of CanonPath over a path it owns. The folder part
// is resolved through the cache; a hit is two metadata reads (the folder
// still the same file, the last element no link) and, when the folder holds
// no link, hands the cleaned path itself back.
std::string ResolveLinks(std::string path) {
  std::string cleaned = IsCleanAbs(path) ? std::move(path) : paths::Clean(path);
  if (paths::IsAbs(cleaned) && cleaned.size() <= kMaxPathBytes) {
    const std::string_view view = cleaned;
    const std::size_t slash = view.rfind('/');
    const std::string_view parent = slash == 0 ? std::string_view("/") : view.substr(0, slash);
    const std::string_view last = view.substr(slash + 1);
    if (parent != view && !last.empty() && last != "/" && last != ".") {
      struct stat dst{};
      if (LstatView(parent, &dst)) {
        std::string joined;
        bool hit = false;
        bool same = false;  // the folder resolves to itself
        {
          std::lock_guard lock(cache_mu);
          auto it = Cache().find(parent);
          if (it != Cache().end() && it->second.dev == dst.st_dev && it->second.ino == dst.st_ino &&
              it->second.type == (dst.st_mode & S_IFMT)) {
            hit = true;
            same = it->second.resolved == parent;
            if (!same) joined = it->second.resolved;
          }
        }
        if (!hit) {
          std::string resolved = RealpathUncached(parent);
          same = resolved == parent;
          if (!same) joined = resolved;
          std::lock_guard lock(cache_mu);
          auto& cache = Cache();
          if (cache.size() > kCacheCap - 1) {
            DirCache fresh;
            fresh.reserve(256);
            cache.swap(fresh);
          }
          cache.insert_or_assign(std::string(parent), DirEntry{std::move(resolved), dst.st_dev, dst.st_ino,
                                                               static_cast<mode_t>(dst.st_mode & S_IFMT)});
        }
        if (same) {
          joined = std::move(cleaned);
        } else if (IsCleanAbs(joined)) {
          if (joined.size() > 1) joined += '/';
          joined.append(last);
        } else {
          joined = paths::Join({joined, last});
        }
        struct stat lst{};
        if (::lstat(joined.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return joined;
        if (same) return RealpathUncached(joined);
      }
    }
  }
  return RealpathUncached(cleaned);
}

}  // namespace

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return {};
}

bool IsPlausibleUserName(std::string_view name) {
  if (name.empty() || name[0] == '.' || name[0] == '_') return false;
  std::string low(name);
  for (char& c : low) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      low = textfmt::LowerUnicode(name);
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return low != "shared" && low != "guest";
}

namespace detail {

bool WindowsAbsToSlash(std::string_view path, std::string* out) {
  // Only a drive letter's colon or a leading \\ can start such a form.
  if (!path.starts_with("\\\\") && (path.size() < 2 || path[1] != ':')) return false;
  std::string rest;
  if (path.starts_with("\\\\?\\UNC\\")) {
    rest = "\\\\" + std::string(path.substr(8));
  } else if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) {
    rest = std::string(path.substr(4));
  } else {
    rest = std::string(path);
  }
  if (rest.size() >= 2 && rest[1] == ':' && IsDriveLetter(rest[0])) {
    if (rest.size() == 2 || rest[2] == '\\' || rest[2] == '/') {
      *out = CleanWinSlashes(rest);
      return true;
    }
    return false;
  }
  if (rest.starts_with("\\\\")) {
    *out = CleanWinSlashes(rest);
    return true;
  }
  return false;
}

std::string ExpandUser(std::string_view path, std::string_view home) {
  if (!path.starts_with('~')) return std::string(path);
  std::string h = home.empty() ? HomeDir() : std::string(home);
  const std::string_view trimmed = TrimTrailingSlashes(h);
  if (trimmed.empty()) return std::string(path);
  if (path == "~") return std::string(trimmed);
  if (path.starts_with("~/")) return std::string(trimmed) + std::string(path.substr(1));
  if (path.starts_with("~")) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    if (IsPlausibleUserName(name)) {
      std::shared_lock lock(homes_mu);
      auto it = HomeTable().find(std::string(name));
      if (it != HomeTable().end() && !it->second.empty()) {
        return std::string(TrimTrailingSlashes(it->second)) + std::string(rest);
      }
    }
    return "/" + std::string(path);
  }
  return std::string(path);
}

std::string CollapseFirmlinks(std::string path) {
  for (std::string_view prefix : kFirmlinkPrefixes) {
    if (path == prefix) {
      path = "/";
    } else if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
      path.erase(0, prefix.size());
    }
  }
  return path;
}

std::string Realpath(std::string_view raw) { return ResolveLinks(std::string(raw)); }

std::size_t RealpathCacheSize() {
  std::lock_guard lock(cache_mu);
  return Cache().size();
}

}  // namespace detail

std::string CanonPath(std::string_view path, std::string_view cwd, std::string_view home) {
  std::string win;
  if (detail::WindowsAbsToSlash(path, &win)) return win;
  std::string p = detail::ExpandUser(path, home);
  if (!paths::IsAbs(p)) p = paths::Join({cwd.empty() ? std::string_view("/") : cwd, p});
  return detail::CollapseFirmlinks(ResolveLinks(std::move(p)));
}

std::string CanonPathPlain(std::string_view path) { return CanonPath(path, "/", ""); }

std::string CanonKernelPath(std::string_view path, std::string_view cwd, std::string_view home) {
  if (!paths::IsAbs(path)) return CanonPath(path, cwd, home);
  return detail::CollapseFirmlinks(paths::Clean(path));
}

void SetUserHomes(const std::map<std::string, std::string>& homes) {
  std::map<std::string, std::string> copy;
  for (const auto& [name, home] : homes) {
    if (!name.empty() && !home.empty()) copy.emplace(name, home);
  }
  std::unique_lock lock(homes_mu);
  HomeTable().swap(copy);
}

bool Under(std::string_view path, std::string_view root) {
  root = TrimTrailingSlashes(root);
  if (root.empty()) return false;
  if (path.size() == root.size()) return textfmt::EqualFold(path, root);
  if (path.size() > root.size() && path[root.size()] == '/') {
    return textfmt::EqualFold(path.substr(0, root.size()), root);
  }
  // A case fold may change byte lengths; compare folded forms for non-ASCII.
  for (unsigned char c : path) {
    if (c >= 0x80) {
      const std::string fp = textfmt::FoldName(path);
      const std::string fr = textfmt::FoldName(root);
      return fp == fr || (fp.size() > fr.size() && fp.starts_with(fr) && fp[fr.size()] == '/');
    }
  }
  return false;
}

std::string EffectiveHome(std::string_view path, std::string_view home) {
  const std::string_view h = TrimTrailingSlashes(home);
  if (!h.empty() && Under(path, h)) return std::string(h);
  {
    std::shared_lock lock(homes_mu);
    std::string best;
    for (const auto& [name, th] : HomeTable()) {
      const std::string_view t = TrimTrailingSlashes(th);
      if (t.empty() || t.size() <= best.size()) continue;
      if (Under(path, t)) best = std::string(t);
    }
    if (!best.empty()) return best;
  }
  for (std::string_view root : kHomeRoots) {
    if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/') {
      std::string_view rest = path.substr(root.size() + 1);
      const std::string_view name = rest.substr(0, rest.find('/'));
      if (IsPlausibleUserName(name)) return std::string(root) + "/" + std::string(name);
    }
  }
  return {};
}

}  // namespace tovra::axrmap
