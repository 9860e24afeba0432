#include "cmd/tovra-hook/hook_io.h"

#include <unistd.h>

#include <cerrno>

namespace tovra::hook {

namespace {

Status WriteAll(int fd, std::string_view bytes, std::string_view what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, what));
    }
    if (n == 0) return Fail(Errorf("{}: short write", what));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

StdinRead ProcessIo::ReadStdin(std::size_t limit) {
  StdinRead r;
  // Claude Code hands over a Unix socket: plain read(2) serves it as well as
  // a pipe or a file.
  char buf[65536];
  while (r.bytes.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - r.bytes.size());
    const ssize_t n = ::read(0, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = Error::FromErrno(errno, "read /dev/stdin");
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

Status ProcessIo::WriteOut(std::string_view bytes) { return WriteAll(1, bytes, "write /dev/stdout"); }

void ProcessIo::WriteErr(std::string_view text) { (void)WriteAll(2, text, "write /dev/stderr"); }

StdinRead BufferIo::ReadStdin(std::size_t limit) {
  stdin_read_ = true;
  StdinRead r;
  r.bytes = in_.substr(0, std::min(limit, in_.size()));
  if (r.bytes.size() == in_.size()) r.err = read_error_;
  return r;
}

Status BufferIo::WriteOut(std::string_view bytes) {
  if (out_fails_) return Fail(Error::FromErrno(EBADF, "write /dev/stdout"));
  out_.append(bytes);
  return {};
}

void BufferIo::WriteErr(std::string_view text) { err_.append(text); }

}  // namespace tovra::hook
