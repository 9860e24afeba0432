#include "internal/safeopen/safeopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/paths/filepath.h"
#include "internal/safeopen/fdio.h"
#include "internal/textfmt/quote.h"

namespace tovra::safeopen {
namespace {

std::string PathText(std::string_view path) { return std::string(path); }

Error LeafLink(const std::string& path) {
  return WrapAs(Error(kErrLeafLink), fmt::format("{}: {}", kErrLeafLink.text, path));
}

Error NotRegular(std::string_view path, mode_t mode) {
  return WrapAs(Error(kErrNotRegular),
                fmt::format("{}: {} is {}", kErrNotRegular.text, path, FileTypeString(mode)));
}

// The shared open: clean-path test, then one open(2) that itself refuses a
// final link (O_NOFOLLOW) and never waits for a FIFO peer (O_NONBLOCK). The
// entry is examined only after a failed open, to tell a final link apart.
Result<File> OpenFlags(std::string_view path, int flags, mode_t bits, bool no_follow) {
  std::string cleaned = paths::Clean(path);
  if (path.empty() || cleaned != path) {
    return Fail(WrapAs(Error(kErrNotClean),
                       fmt::format("{}: {}", kErrNotClean.text, textfmt::QuoteText(path))));
  }
  int oflags = flags | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(cleaned.c_str(), oflags, bits);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW reports a final link as ELOOP; O_CREAT|O_EXCL as EEXIST.
    if (no_follow && (err == ELOOP || err == EEXIST)) {
      struct stat st;
      if (::lstat(cleaned.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(LeafLink(cleaned));
    }
    return Fail(Error::FromErrno(err, "open " + cleaned));
  }
  return File(fd, std::move(cleaned));
}

// OpenFlags and the regular-file test on the open handle.
Result<File> OpenRegularFlags(std::string_view path, int flags, mode_t bits, bool no_follow) {
  auto file = OpenFlags(path, flags, bits, no_follow);
  if (!file) {
    // A FIFO without a reader or a socket refuses a write-only open (ENXIO),
    // a directory any write open (EISDIR): report them as what they are.
    if (std::error_code c = file.error().OwnCode();
        c && (c.value() == ENXIO || c.value() == EISDIR)) {
      struct stat st;
      std::string p(path);
      int rc = no_follow ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st);
      if (rc == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return Fail(NotRegular(path, st.st_mode));
      }
    }
    return file;
  }
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) {
    Error err = Error::FromErrno(errno, "stat " + file->name());
    return Fail(err);
  }
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  int fl = ::fcntl(file->fd(), F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) != 0) ::fcntl(file->fd(), F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

Result<std::string> ReadRegular(std::string_view path, int64_t cap, bool no_follow) {
  if (cap <= 0) return Fail(Errorf("safeopen: read cap {} must be positive", cap));
  auto file = OpenRegularFlags(path, O_RDONLY, 0, no_follow);
  if (!file) return Fail(file.error());
  return ReadAll(*file, path, cap);
}

}  // namespace

Result<std::string> ReadFile(std::string_view path, int64_t cap) { return ReadRegular(path, cap, false); }

Result<std::string> ReadFileNoFollow(std::string_view path, int64_t cap) {
  return ReadRegular(path, cap, true);
}

Result<File> Open(std::string_view path) { return OpenRegularFlags(path, O_RDONLY, 0, false); }

Result<File> OpenNoFollow(std::string_view path) { return OpenRegularFlags(path, O_RDONLY, 0, true); }

Result<File> OpenFileNoFollow(std::string_view path, int flags, mode_t bits) {
  return OpenRegularFlags(path, flags, bits, true);
}

Result<File> OpenAppendOwned(std::string_view path, mode_t bits) {
  auto file = OpenRegularFlags(path, O_WRONLY | O_APPEND | O_CREAT, bits, true);
  if (!file) return file;
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + file->name()));
  if (st.st_uid != ::geteuid()) {
    return Fail(WrapAs(Error(kErrNotOwned), fmt::format("{}: {} is owned by uid {}", kErrNotOwned.text, file->name(),
                                                        static_cast<unsigned>(st.st_uid))));
  }
  return file;
}

Status CheckRegularOrMissing(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno(errno, "lstat " + p));
  }
  if (S_ISLNK(st.st_mode)) return Fail(LeafLink(p));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  return {};
}

Status SyncDir(std::string_view path) {
  auto dir = OpenFlags(path, O_RDONLY, 0, true);
  if (!dir) return Fail(dir.error());
  struct stat st;
  if (::fstat(dir->fd(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + dir->name()));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(WrapAs(Error(kErrNotDirectory), fmt::format("{}: {}", kErrNotDirectory.text, path)));
  }
  if (::fsync(dir->fd()) != 0) return Fail(Error::FromErrno(errno, "sync " + dir->name()));
  return {};
}

Result<std::string> ReadAll(const File& file, std::string_view path, int64_t cap) {
  if (cap <= 0) return Fail(Errorf("safeopen: read cap {} must be positive", cap));
  struct stat st;
  bool size_known = ::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode);
  if (size_known && st.st_size > cap) {
    return Fail(WrapAs(Error(kErrCapExceeded), fmt::format("{}: {} is {} bytes, cap {}", kErrCapExceeded.text,
                                                           path, static_cast<int64_t>(st.st_size), cap)));
  }
  // One byte past the cap tells a file that grew since the size was read.
  const uint64_t limit = static_cast<uint64_t>(cap) + 1;
  const uint64_t expect = size_known ? static_cast<uint64_t>(st.st_size) + 1 : 4096;
  const auto first = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(expect, 512), limit));
  auto out = ReadUpTo(file.fd(), limit, first, "read " + PathText(path));
  if (!out) return out;
  if (out->size() > static_cast<uint64_t>(cap)) {
    return Fail(WrapAs(Error(kErrCapExceeded),
                       fmt::format("{}: {} read past cap {}", kErrCapExceeded.text, path, cap)));
  }
  return out;
}

std::string FileTypeString(mode_t mode) {
  std::string letters;
  switch (mode & S_IFMT) {
    case S_IFDIR: letters = "d"; break;
    case S_IFLNK: letters = "L"; break;
    case S_IFBLK: letters = "D"; break;
    case S_IFCHR: letters = "Dc"; break;
    case S_IFIFO: letters = "p"; break;
    case S_IFSOCK: letters = "S"; break;
    case S_IFREG: break;
    default: letters = "?"; break;
  }
  return letters + "---------";
}

}  // namespace tovra::safeopen
