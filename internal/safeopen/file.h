// An owned file descriptor with the name it was opened under.
#pragma once

#include <string>
#include <utility>

#include "internal/errors/error.h"

namespace tovra::safeopen {

// Move-only; the destructor closes a descriptor still held (ignoring the
// result). Call Close() where the close result matters (written files).
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes the descriptor; the error names the file. Closing a closed File is no error.
  Status Close();
  // Gives up ownership; the caller closes the descriptor.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace tovra::safeopen
