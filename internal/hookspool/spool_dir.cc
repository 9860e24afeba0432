#include "internal/hookspool/spool_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/filemode/filemode.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::hookspool {

bool IsReason(std::string_view text) {
  for (auto r : kReasons) {
    if (r == text) return true;
  }
  return false;
}

std::string Dir() {
  const char* v = std::getenv(std::string(kDirEnv).c_str());
  if (v != nullptr && *v != '\0') return v;
  return DefaultDir();
}

std::string DefaultDir() { return paths::Join({paths::SystemDataDir(), "hook-unevaluated"}); }

Status EnsureDir(std::string_view dir) {
  const std::string d = paths::Clean(dir);
  // The folder itself starts owner-only: it is opened to everyone only once
  // it is known to be ours.
  if (auto st = filemode::MkdirEach(d, 0755, 0700); !st) return st;
  struct stat st {};
  if (::lstat(d.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat " + d));
  if (S_ISLNK(st.st_mode)) return Fail(Errorf("hookspool: spool folder {} is a symbolic link; refusing it", d));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("hookspool: spool folder {} is not a folder; refusing it", d));
  // The checks and the mode change go through one handle, so a folder
  // swapped for a link meanwhile is not the one changed.
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Fail(Errorf("hookspool: spool folder {} is not a folder; refusing it", d));
    }
    return Fail(Error::FromErrno(errno, "open " + d));
  }
  Status out;
  if (::fstat(fd, &st) != 0) {
    out = Fail(Error::FromErrno(errno, "stat " + d));
  } else if (st.st_uid != ::geteuid()) {
    out = Fail(Errorf("hookspool: spool folder {} is owned by uid {}, not {}; refusing it", d, st.st_uid,
                      ::geteuid()));
  } else if ((st.st_mode & 07777) != 01777 && ::fchmod(fd, 01777) != 0) {
    out = Fail(Error::FromErrno(errno, "chmod " + d));
  }
  ::close(fd);
  return out;
}

std::string FileBase(std::string_view name) {
  std::string copy;
  std::size_t i = 0;
  while (i < name.size() && copy.size() < 64) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      copy.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One '_' per character: a well-formed UTF-8 sequence is one character,
    // every byte of a broken one is one.
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    if (len > 1) {
      if (i + len > name.size()) {
        len = 1;
      } else {
        for (std::size_t k = 1; k < len; ++k) {
          if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) {
            len = 1;
            break;
          }
        }
      }
    }
    copy.push_back('_');
    i += len;
  }
  if (copy.empty()) return "u-unknown";
  return "w-" + copy;
}

std::string AccountName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || pw.pw_name == nullptr) return {};
    return pw.pw_name;
  }
}

std::string CurrentUserName() { return AccountName(::geteuid()); }

std::string_view BaseOf(std::string_view name) {
  for (std::string_view suffix : {std::string_view(".jsonl"), std::string_view(".first")}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return {};
}

std::string FreshBase(std::string_view base) {
  unsigned char bytes[kFreshTagLength / 2] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No random source: the clock and the pid still differ between tries,
    // and the name is only ever created exclusively.
    std::uint64_t mix = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (static_cast<std::uint64_t>(::getpid()) << 32);
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = (mix >> 8) | (mix << 56);
    }
  }
  std::string out(base);
  out.push_back('.');
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool IsFreshTag(std::string_view text) {
  if (text.size() != kFreshTagLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string_view AccountBase(std::string_view base) {
  const std::size_t dot = base.find('.');
  if (dot == std::string_view::npos || !IsFreshTag(base.substr(dot + 1))) return base;
  return base.substr(0, dot);
}

bool BaseBelongsTo(std::string_view base, uid_t uid) {
  const std::string_view account = AccountBase(base);
  return account == FileBase(AccountName(uid)) || account == fmt::format("w-{}", uid);
}

Result<safeopen::File> OpenOwned(std::string_view path, int flags, mode_t bits, uid_t owner) {
  auto f = safeopen::OpenFileNoFollow(path, flags, bits);
  if (!f) return f;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return Fail(Error::FromErrno(errno, fmt::format("stat {}", path)));
  if (st.st_uid != owner) {
    return Fail(Errorf("hookspool: {} is owned by uid {}, not {}", path, st.st_uid, owner));
  }
  if (st.st_nlink != 1) return Fail(Errorf("hookspool: {} has {} links", path, st.st_nlink));
  return f;
}

Status LockWithin(const safeopen::File& file, int kind, int patience_ms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
  while (true) {
    if (::flock(file.fd(), kind | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(Error::FromErrno(errno, "lock " + file.name()));
    if (std::chrono::steady_clock::now() >= give_up) return Fail(Errorf("hookspool: {} is busy", file.name()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tovra::hookspool
