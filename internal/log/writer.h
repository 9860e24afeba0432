// The byte-stream destination of log lines.
#pragma once

#include <memory>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::log {

// A destination of log bytes. Write must be safe to call from several threads
// at once and must write each call's bytes as one unit (no interleaving with
// another call's bytes); it reports a failure instead of blocking forever.
class Writer {
 public:
  virtual ~Writer();
  virtual Status Write(std::string_view bytes) = 0;
};

// The process's standard error. One shared instance; never closed.
std::shared_ptr<Writer> StandardError();

// Writes to a file descriptor it does not own (the caller keeps fd open for
// the writer's life). Partial writes are continued; EINTR is retried.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Writes all of bytes to fd, continuing partial writes. Shared by the writers.
Status WriteAll(int fd, std::string_view bytes);

}  // namespace tovra::log
