#include "internal/config/edit_file.h"

#include "internal/safewrite/safewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "internal/paths/filepath.h"
#include "internal/safeopen/fdio.h"

namespace tovra::config {
namespace {

std::mutex& EditLock() {
  static std::mutex mu;
  return mu;
}

void RemoveQuietly(const std::string& name) { (void)::unlink(name.c_str()); }

Error WrapErrno(int errnum, std::string_view what, std::string_view name) {
  return Error::FromErrno(errnum, fmt::format("{} {}", what, name));
}

// "write temp config: <cause>" and its kin.
Error Step(std::string_view step, const Error& cause) {
  return WrapAs(cause, fmt::format("{} temp config: {}", step, cause.Text()));
}

}  // namespace

Result<std::string> WriteSyncedTemp(const std::string& path, std::string_view bytes,
                                    mode_t bits) {
  const std::string dir = paths::Dir(path);
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> digits;
  std::string name;
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    name = paths::Join({dir, fmt::format(".config-edit-{}.yaml", digits(rd))});
    do {
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Error cause = WrapErrno(errno, "open", name);
    return Fail(WrapAs(cause, fmt::format("create temp file in {}: {}", dir, cause.Text())));
  }
  auto abandon = [&](std::string_view step, const Error& cause) {
    ::close(fd);
    RemoveQuietly(name);
    return Fail(Step(step, cause));
  };
  if (auto w = safeopen::WriteAll(fd, bytes, fmt::format("write {}", name)); !w) return abandon("write", w.error());
  if (::fsync(fd) != 0) return abandon("sync", WrapErrno(errno, "sync", name));
  if (::fchmod(fd, bits) != 0) return abandon("chmod", WrapErrno(errno, "chmod", name));
  if (::close(fd) != 0) {
    Error cause = WrapErrno(errno, "close", name);
    RemoveQuietly(name);
    return Fail(WrapAs(cause, fmt::format("close temp config: {}", cause.Text())));
  }
  return name;
}

Status EditFile(const std::string& path, const ReadFunc& read, const TransformFunc& transform,
                mode_t bits) {
  std::lock_guard lock(EditLock());
  for (int attempt = 1; attempt <= kEditAttempts; ++attempt) {
    Result<FileContent> first = read();
    if (!first) return Fail(first.error());
    // The read refuses a final link; a link anywhere else on the path would
    // still retarget the rename.
    if (Status linked = safewrite::PrecheckOverwrite(path); !linked) return linked;
    Result<std::string> next = transform(first->bytes, first->missing);
    if (!next) return Fail(next.error());
    Result<std::string> temp = WriteSyncedTemp(path, *next, bits);
    if (!temp) return Fail(temp.error());
    Result<FileContent> second = read();
    if (!second) {
      RemoveQuietly(*temp);
      return Fail(second.error());
    }
    if (first->missing == second->missing && first->bytes == second->bytes) {
      if (::rename(temp->c_str(), path.c_str()) != 0) {
        Error cause = Error::FromErrno(errno, fmt::format("rename {} {}", *temp, path));
        RemoveQuietly(*temp);
        return Fail(WrapAs(cause, fmt::format("rename temp config to {}: {}", path, cause.Text())));
      }
      return {};
    }
    RemoveQuietly(*temp);
  }
  return Fail(Errorf("{} kept changing while it was being rewritten ({} attempts); it is not written",
                     path, kEditAttempts));
}

}  // namespace tovra::config
