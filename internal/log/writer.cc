#include "internal/log/writer.h"

#include <unistd.h>

#include "internal/safeopen/fdio.h"

namespace tovra::log {

Writer::~Writer() = default;

Status WriteAll(int fd, std::string_view bytes) { return safeopen::WriteAll(fd, bytes, "write"); }

Status FdWriter::Write(std::string_view bytes) { return WriteAll(fd_, bytes); }

std::shared_ptr<Writer> StandardError() {
  // Leaked on purpose: lines may still be written while static objects are
  // destroyed at exit.
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

}  // namespace tovra::log
