#include "internal/safewrite/safewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "internal/filemode/filemode.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/fdio.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/internal.h"
#include "internal/safewrite/sweep.h"

namespace tovra::safewrite {
namespace {

constexpr int kTempAttempts = 64;
constexpr mode_t kParentBits = 0755;

// splitmix64: fast, and distinct per thread; temporary names need no secrecy,
// only a low chance of two writers picking the same one.
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(::getpid());
  }();
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Status WriteAll(int fd, std::string_view bytes, const std::string& name) {
  return safeopen::WriteAll(fd, bytes, "write " + name);
}

// Steps shared by every write: link test, parent folders, link test again.
Status PrepareWritePath(std::string_view path) {
  if (auto r = detail::RefuseLinkedWritePath(path); !r) return r;
  if (auto r = filemode::MkdirAll(paths::Dir(path), kParentBits); !r) return r;
  return detail::RefuseLinkedWritePath(path);
}

Error TraversesLink(std::string_view op, std::string_view path, const Error& cause) {
  return WrapAs(Error(kErrTraversesLink), fmt::format("{} {}: {}: {}", op, path, kErrTraversesLink.text, cause.Text()));
}

}  // namespace

namespace detail {

Status RefuseLinkedWritePath(std::string_view path) {
  auto abs = paths::Abs(path);
  if (!abs) return Fail(abs.error());
  std::string p = *abs;
  for (;;) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Errorf(
          "{} is a link or junction and this writer never creates one \u2014 refusing to follow it: a planted link "
          "here retargets the write",
          p));
    }
    std::string parent = paths::Dir(p);
    if (parent == p) return {};
    p = std::move(parent);
  }
}

std::string NewTempToken() { return fmt::format("{}.{:0{}x}", ::getpid(), NextRandom(), 16); }

Result<UniqueTemp> CreateUniqueTemp(std::string_view path, mode_t bits, const TokenFunc& token) {
  const std::string dir = paths::Dir(path);
  const std::string base = paths::Base(path);
  std::optional<Error> taken;
  for (int i = 0; i < kTempAttempts; ++i) {
    std::string name = paths::Join({dir, base + "." + token() + ".tmp"});
    auto file = safeopen::OpenFileNoFollow(name, O_WRONLY | O_CREAT | O_EXCL, bits);
    if (file) return UniqueTemp{std::move(*file), std::move(name)};
    if (IsExist(file.error())) {
      taken = file.error();
      continue;
    }
    if (Is(file.error(), safeopen::kErrLeafLink)) continue;
    return Fail(file.error());
  }
  if (!taken) taken = Error::FromErrno(EEXIST, "open " + paths::Join({dir, base}));
  return Fail(WrapAs(*taken, fmt::format("opening a temp file for {}: {} names in a row were taken: {}", path,
                                         kTempAttempts, taken->Text())));
}

Status WriteFileAtomic(std::string_view path, std::string_view bytes, mode_t bits, const TokenFunc& token,
                       Durability durability) {
  if (auto r = PrepareWritePath(path); !r) return r;
  auto temp = CreateUniqueTemp(path, bits, token);
  if (!temp) return Fail(temp.error());
  auto discard = [&](Error err) -> Status {
    temp->file.Close();
    ::unlink(temp->name.c_str());
    return Fail(std::move(err));
  };
  if (auto w = WriteAll(temp->file.fd(), bytes, temp->name); !w) return discard(w.error());
  if (durability == Durability::kSync && ::fsync(temp->file.fd()) != 0) {
    return discard(Error::FromErrno(errno, "sync " + temp->name));
  }
  if (auto c = temp->file.Close(); !c) return discard(c.error());
  const std::string target = paths::Clean(path);
  if (::rename(temp->name.c_str(), target.c_str()) != 0) {
    return discard(Error::FromErrno(errno, fmt::format("rename {} {}", temp->name, target)));
  }
  if (durability == Durability::kSync) {
    // The rename is only durable once the folder's entries are on disk.
    if (auto s = safeopen::SyncDir(paths::Dir(target)); !s) return s;
  }
  SweepAndReport(target);
  return {};
}

}  // namespace detail

Status WriteFileAtomic(std::string_view path, std::string_view bytes, mode_t bits) {
  return detail::WriteFileAtomic(path, bytes, bits, detail::NewTempToken, detail::Durability::kNone);
}

Status WriteFileAtomicSync(std::string_view path, std::string_view bytes, mode_t bits) {
  return detail::WriteFileAtomic(path, bytes, bits, detail::NewTempToken, detail::Durability::kSync);
}

Status WriteFileNoFollow(std::string_view path, std::string_view bytes, mode_t bits) {
  if (auto r = PrepareWritePath(path); !r) return r;
  auto file = safeopen::OpenFileNoFollow(paths::Clean(path), O_WRONLY | O_CREAT | O_TRUNC, bits);
  if (!file) return Fail(file.error());
  if (auto w = WriteAll(file->fd(), bytes, file->name()); !w) return w;
  return file->Close();
}

Status CreateFileNoFollow(std::string_view path, std::string_view bytes, mode_t bits) {
  if (auto r = PrepareWritePath(path); !r) return r;
  auto file = safeopen::OpenFileNoFollow(paths::Clean(path), O_WRONLY | O_CREAT | O_EXCL, bits);
  if (!file) {
    if (IsExist(file.error())) return Fail(Wrap(file.error(), path));
    return Fail(file.error());
  }
  if (auto w = WriteAll(file->fd(), bytes, file->name()); !w) return w;
  return file->Close();
}

Result<bool> ExistsNoFollow(std::string_view path) {
  if (auto r = detail::RefuseLinkedWritePath(path); !r) return Fail(TraversesLink("stat", path, r.error()));
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno(errno, "lstat " + p));
}

namespace {

Status RemoveNoFollow(std::string_view path, bool dir) {
  if (auto r = detail::RefuseLinkedWritePath(path); !r) return Fail(TraversesLink("remove", path, r.error()));
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Fail(Wrap(Error::FromErrno(errno, "lstat " + p), "remove " + p));
  if (dir && !S_ISDIR(st.st_mode)) return Fail(Wrap(Error(kErrRemoveNotDir), "remove " + p));
  if (!dir && !S_ISREG(st.st_mode)) return Fail(Wrap(Error(kErrWriteNotRegular), "remove " + p));
  if ((dir ? ::rmdir(p.c_str()) : ::unlink(p.c_str())) != 0) return Fail(Error::FromErrno(errno, "remove " + p));
  return {};
}

}  // namespace

Status RemoveFileNoFollow(std::string_view path) { return RemoveNoFollow(path, false); }

Status RemoveEmptyDirNoFollow(std::string_view path) { return RemoveNoFollow(path, true); }

std::optional<uint32_t> FileModeNoFollow(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint32_t>(st.st_mode & 0777);
}

Status PrecheckOverwrite(std::string_view path) { return detail::RefuseLinkedWritePath(path); }

Status ChownTreeNoFollow(std::string_view, int64_t) { return Fail("chown is not supported on windows"); }

}  // namespace tovra::safewrite
