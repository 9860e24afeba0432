#include "cmd/tovra-hook/hook_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "internal/safeopen/fdio.h"

namespace tovra::hook {

StdinRead ProcessIo::ReadStdin(std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  StdinRead r;
  // Claude Code hands over a Unix socket: plain read(2) serves it as well as
  // a pipe or a file. Each read waits in poll(2) for the time left, so an
  // input that never ends costs no thread and no signal.
  char buf[65536];
  while (r.bytes.size() < limit) {
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        r.expired = true;
        break;
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
    }
    pollfd p{0, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      r.err = Error::FromErrno(errno, "read /dev/stdin");
      break;
    }
    if (ready == 0) continue;  // the deadline check above ends the loop
    const std::size_t want = std::min(sizeof buf, limit - r.bytes.size());
    const ssize_t n = ::read(0, buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      r.err = Error::FromErrno(errno, "read /dev/stdin");
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

Status ProcessIo::WriteOut(std::string_view bytes) { return safeopen::WriteAll(1, bytes, "write /dev/stdout"); }

void ProcessIo::WriteErr(std::string_view text) { (void)safeopen::WriteAll(2, text, "write /dev/stderr"); }

StdinRead BufferIo::ReadStdin(std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  stdin_read_ = true;
  StdinRead r;
  r.bytes = in_.substr(0, std::min(limit, in_.size()));
  if (r.bytes.size() == in_.size()) {
    r.err = read_error_;
    // Held open: the read can only end at its deadline.
    r.expired = held_open_ && !r.err && deadline != std::chrono::steady_clock::time_point::max();
  }
  return r;
}

Status BufferIo::WriteOut(std::string_view bytes) {
  if (out_fails_) return Fail(Error::FromErrno(EBADF, "write /dev/stdout"));
  out_.append(bytes);
  return {};
}

void BufferIo::WriteErr(std::string_view text) { err_.append(text); }

}  // namespace tovra::hook
