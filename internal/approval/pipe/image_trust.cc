#include "internal/approval/pipe/image_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tovra::approval::pipe {

namespace {

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(Error::FromErrno(errno, fmt::format("readlink {}", path)));
  if (static_cast<std::size_t>(n) >= buf.size()) return Fail(Errorf("approvalpipe: final path longer than {}", buf.size()));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

Result<int> OpenImageLocked(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, ""));
  return fd;
}

Result<SignerIdentity> VerifyImageOwnership(int image_fd) {
  struct stat st {};
  if (::fstat(image_fd, &st) != 0) return Fail(Error::FromErrno(errno, "fstat"));
  if (!S_ISREG(st.st_mode)) return Fail(Error("approvalpipe: helper image is not a regular file"));
  if (st.st_uid != ::geteuid()) {
    return Fail(Errorf("approvalpipe: helper image is owned by uid {}, not by uid {}", st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & 022) != 0) {
    return Fail(Errorf("approvalpipe: helper image mode {:o} lets others write it", st.st_mode & 07777));
  }
  if ((st.st_mode & 0111) == 0) return Fail(Error("approvalpipe: helper image is not executable"));
  return SignerIdentity{};
}

Result<std::string> FinalPath(int fd) { return ReadLink(fmt::format("/proc/self/fd/{}", fd)); }

Result<std::string> ProcessImagePath(std::uint32_t pid) { return ReadLink(fmt::format("/proc/{}/exe", pid)); }

Result<bool> RunningImageIs(std::uint32_t pid, int fd) {
  struct stat a {}, b {};
  const std::string exe = fmt::format("/proc/{}/exe", pid);
  if (::stat(exe.c_str(), &a) != 0) return Fail(Error::FromErrno(errno, fmt::format("stat {}", exe)));
  if (::fstat(fd, &b) != 0) return Fail(Error::FromErrno(errno, "fstat"));
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace tovra::approval::pipe
