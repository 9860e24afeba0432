#include "internal/log/writer.h"

#include <unistd.h>

#include <cerrno>

namespace tovra::log {

Writer::~Writer() = default;

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(tovra::Error::FromErrno(errno, "write"));
    }
    if (n == 0) return Fail(tovra::Error("write: short write"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status FdWriter::Write(std::string_view bytes) { return WriteAll(fd_, bytes); }

std::shared_ptr<Writer> StandardError() {
  // Leaked on purpose: lines may still be written while static objects are
  // destroyed at exit.
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

}  // namespace tovra::log
