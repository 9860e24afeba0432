#include "internal/safeopen/fdio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovra::safeopen {

Status WriteAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, what));
    }
    if (n == 0) return Fail(Errorf("{}: short write", what));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadUpTo(int fd, std::uint64_t limit, std::size_t first, std::string_view what) {
  std::string out;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(first, limit)));
  std::size_t got = 0;
  while (got < limit) {
    if (got == out.size()) {
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max<std::size_t>(out.size() * 2, 1))));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, what));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace tovra::safeopen
