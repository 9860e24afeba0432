#include "internal/paths/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace tovra::paths {

namespace {

// Whether Clean would give the path back as it is: no empty, "." or ".."
// element and no trailing slash (most paths a run meets are so, and the
// general reading below costs a list and several allocations).
bool AlreadyClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  std::size_t i = path.front() == '/' ? 1 : 0;
  while (true) {
    const std::size_t j = path.find('/', i);
    const std::string_view elem = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

std::string Clean(std::string_view path) {
  if (AlreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  // Number of leading ".." elements kept in a relative path; they cannot be
  // cancelled by a later "..".
  size_t dotdot = 0;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdot;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result;
  if (rooted) result.push_back('/');
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back('/');
    result.append(out[k]);
  }
  if (result.empty()) return ".";
  return result;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  if (AlreadyClean(joined)) return joined;
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return Clean(dir);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string cwd(PATH_MAX, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::FromErrno(errno, "getwd"));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return Join({cwd, path});
}

}  // namespace tovra::paths
