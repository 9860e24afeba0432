#include "internal/safeopen/file.h"

#include <unistd.h>

#include <cerrno>

namespace tovra::safeopen {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "close " + name_));
  return {};
}

}  // namespace tovra::safeopen
