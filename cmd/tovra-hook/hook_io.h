// The three standard streams of one hook run, behind an interface so that
// every path can be driven in-process by tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::hook {

// What a bounded read of standard input gave: the bytes read (possibly some
// before a failure or the deadline) and the failure, if any.
struct StdinRead {
  std::string bytes;
  std::optional<Error> err;
  // The deadline passed before the input ended: bytes is what arrived.
  bool expired = false;
};

class Io {
 public:
  virtual ~Io() = default;
  // Reads standard input until its end, until `limit` bytes were read, or
  // until `deadline` passes (time_point::max(): no deadline).
  virtual StdinRead ReadStdin(std::size_t limit, std::chrono::steady_clock::time_point deadline) = 0;
  // Writes all bytes to standard output; fails when they cannot be written.
  virtual Status WriteOut(std::string_view bytes) = 0;
  // Writes to standard error; failures are not reported.
  virtual void WriteErr(std::string_view text) = 0;
};

// The process's own descriptors 0, 1 and 2.
class ProcessIo : public Io {
 public:
  StdinRead ReadStdin(std::size_t limit, std::chrono::steady_clock::time_point deadline) override;
  Status WriteOut(std::string_view bytes) override;
  void WriteErr(std::string_view text) override;
};

// In-memory streams for tests. Thread-safe writers are not needed: one hook
// run writes from one thread at a time.
class BufferIo : public Io {
 public:
  explicit BufferIo(std::string in = {}) : in_(std::move(in)) {}
  StdinRead ReadStdin(std::size_t limit, std::chrono::steady_clock::time_point deadline) override;
  Status WriteOut(std::string_view bytes) override;
  void WriteErr(std::string_view text) override;

  std::string in_;
  std::optional<Error> read_error_;  // returned after in_ was read
  bool held_open_ = false;           // in_ arrives, then the input never ends
  bool out_fails_ = false;
  std::string out_;
  std::string err_;
  bool stdin_read_ = false;
};

}  // namespace tovra::hook
