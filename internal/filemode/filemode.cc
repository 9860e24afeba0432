#include "internal/filemode/filemode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::filemode {
namespace {

constexpr mode_t kDataDirBits = 0711;
constexpr mode_t kStoreFileBits = 0600;

std::mutex& WarnMutex() {
  static std::mutex mu;
  return mu;
}

WarnFunc& WarnSlot() {
  static WarnFunc fn = [](std::string_view message) {
    std::string line = "WARNING: ";
    line.append(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  return fn;
}

void Warn(std::string_view message) {
  WarnFunc fn;
  {
    std::lock_guard<std::mutex> lock(WarnMutex());
    fn = WarnSlot();
  }
  fn(message);
}

}  // namespace

void SetWarnLogger(WarnFunc fn) {
  if (!fn) return;
  std::lock_guard<std::mutex> lock(WarnMutex());
  WarnSlot() = std::move(fn);
}

Status MkdirAll(std::string_view path, mode_t bits) {
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + p));
  }
  size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  size_t slash = end;
  while (slash > 0 && p[slash - 1] != '/') --slash;
  if (slash > 1) {
    if (auto parent = MkdirAll(std::string_view(p).substr(0, slash - 1), bits); !parent) return parent;
  }
  if (::mkdir(p.c_str(), bits) != 0) {
    int err = errno;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(err, "mkdir " + p));
  }
  return {};
}

Status MkdirEach(std::string_view path, mode_t bits, mode_t last_bits) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string step(path.substr(0, i));
    if (::mkdir(step.c_str(), i == path.size() ? last_bits : bits) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno(errno, "mkdir " + step));
    }
  }
  return {};
}

Status EnsureDataDir(std::string_view path) { return MkdirAll(path, kDataDirBits); }

std::vector<std::string> SQLiteSidecars(std::string_view db_path) {
  std::string base(db_path);
  return {base, base + "-wal", base + "-shm", base + "-journal"};
}

void SecureSQLite(std::string_view db_path) {
  for (const std::string& name : SQLiteSidecars(paths::Clean(db_path))) {
    // No descriptor of the file is opened and closed here: closing one drops
    // every POSIX lock this process holds on the file, those of its open
    // SQLite connections included. The no-follow change of mode goes through
    // a path-only handle, which holds and drops no locks.
    if (auto kind = safeopen::CheckRegularOrMissing(name); !kind) {
      Warn(fmt::format("filemode: could not restrict {} to owner-only access: {}", name, kind.error().Text()));
      continue;
    }
    if (::fchmodat(AT_FDCWD, name.c_str(), kStoreFileBits, AT_SYMLINK_NOFOLLOW) == 0 || errno == ENOENT) continue;
    Warn(fmt::format("filemode: could not restrict {} to owner-only access: {}", name,
                     Error::FromErrno(errno, "chmod " + name).Text()));
  }
}

}  // namespace tovra::filemode
