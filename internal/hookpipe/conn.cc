#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/hookpipe/hookpipe.h"
#include "internal/paths/paths.h"
#include "pkg/hookwire/address.h"

namespace tovra::hookpipe {

namespace {

// Milliseconds for poll until t, rounded up so the wait never ends early.
int PollMillis(Deadline t) {
  if (t == Deadline{}) return -1;
  const auto left = t - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

bool Passed(Deadline t) { return t != Deadline{} && std::chrono::steady_clock::now() >= t; }

}  // namespace

Error TimeoutError(std::string_view op) {
  return Error::FromCode(std::make_error_code(std::errc::timed_out), fmt::format("hookpipe: {} deadline exceeded", op));
}

std::string RunDir() { return paths::ProgramDataRoot() + "/run"; }

std::string SocketPath(std::string_view address) {
  if (!hookwire::IsPipeAddress(address)) return std::string(address);
  return RunDir() + "/" + std::string(address.substr(hookwire::kPipePrefix.size())) + ".sock";
}

std::string HookAddress() {
  const char* v = std::getenv(std::string(kSocketEnv).c_str());
  if (v != nullptr && *v != '\0') return v;
  return std::string(kPipeName);
}

Conn::Conn(int fd, std::string address, bool pipe, PeerIdentity identity, bool blocking)
    : fd_(fd), blocking_(blocking), address_(std::move(address)), pipe_(pipe), identity_(std::move(identity)) {}

Conn::~Conn() {
  (void)Close();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Conn::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<Deadline> Conn::Begin(bool read) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error(kErrClosed));
  ++in_flight_;
  return read ? read_dl_ : write_dl_;
}

struct Conn::EndOnExit {
  Conn* c;
  ~EndOnExit() { c->End(); }
};

void Conn::End() {
  std::lock_guard lock(mu_);
  --in_flight_;
  if (closed_ && in_flight_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::size_t> Conn::Read(std::span<char> buf) {
  if (buf_pos_ < buf_len_) {
    const std::size_t n = std::min(buf.size(), buf_len_ - buf_pos_);
    std::memcpy(buf.data(), buf_ + buf_pos_, n);
    buf_pos_ += n;
    return n;
  }
  auto dl = Begin(true);
  if (!dl) return Fail(dl.error());
  EndOnExit ender{this};
  if (Passed(*dl)) return Fail(TimeoutError("read"));
  if (buf.size() >= sizeof buf_) return Recv(buf.data(), buf.size(), *dl);
  auto n = Recv(buf_, sizeof buf_, *dl);
  if (!n || *n == 0) return n;
  buf_pos_ = std::min(buf.size(), *n);
  buf_len_ = *n;
  std::memcpy(buf.data(), buf_, buf_pos_);
  return buf_pos_;
}

bool Conn::ArmReceiveTimeout(Deadline dl) {
  std::int64_t want = 0;
  if (dl != Deadline{}) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(dl - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    want = left.count();
  }
  // A time-out already set that ends at most a millisecond past dl stands.
  if (want != 0 && rcvtimeo_us_ != 0 && rcvtimeo_us_ <= want + 1000) return true;
  if (want == 0 && rcvtimeo_us_ == 0) return true;
  timeval tv{static_cast<time_t>(want / 1000000), static_cast<suseconds_t>(want % 1000000)};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) rcvtimeo_us_ = want;
  return true;
}

Result<std::size_t> Conn::Recv(char* dst, std::size_t cap, Deadline dl) {
  bool waited = false;
  while (true) {
    // Blocking sockets: first without waiting (the bytes are usually there),
    // then asleep in the kernel until data, the time-out or Close.
    int flags = 0;
    if (blocking_ && !waited) {
      flags = MSG_DONTWAIT;
    } else if (blocking_) {
      if (!ArmReceiveTimeout(dl)) return Fail(TimeoutError("read"));
    }
    const ssize_t n = ::recv(fd_, dst, cap, flags);
    if (closed()) return Fail(Error(kErrClosed));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) return std::size_t{0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno, "hookpipe: read"));
    if (blocking_) {
      if (waited && Passed(dl)) return Fail(TimeoutError("read"));
      waited = true;
      continue;
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, PollMillis(dl));
    if (closed()) return Fail(Error(kErrClosed));
    if (r < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "hookpipe: wait"));
    if (r == 0 && Passed(dl)) return Fail(TimeoutError("read"));
  }
}

Status Conn::Write(std::span<const char> buf) {
  bool ignored = false;
  return WritePair(buf, {}, &ignored);
}

Status Conn::WritePair(std::span<const char> head, std::span<const char> body, bool* head_written) {
  *head_written = false;
  auto dl = Begin(false);
  if (!dl) return Fail(dl.error());
  EndOnExit ender{this};
  if (Passed(*dl)) return Fail(TimeoutError("write"));
  const std::size_t total = head.size() + body.size();
  std::size_t done = 0;
  while (done < total) {
    iovec iov[2];
    int n_iov = 0;
    if (done < head.size()) {
      iov[n_iov++] = {const_cast<char*>(head.data() + done), head.size() - done};
      if (!body.empty()) iov[n_iov++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      iov[n_iov++] = {const_cast<char*>(body.data() + (done - head.size())), total - done};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n_iov);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (closed()) return Fail(Error(kErrClosed));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (done >= head.size()) *head_written = true;
      continue;
    }
    if (n == 0) return Fail("short write");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno, "hookpipe: write"));
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, PollMillis(*dl));
    if (closed()) return Fail(Error(kErrClosed));
    if (r < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "hookpipe: wait"));
    if (r == 0 && Passed(*dl)) return Fail(TimeoutError("write"));
  }
  *head_written = true;
  return {};
}

void Conn::SetDeadline(Deadline t) {
  std::lock_guard lock(mu_);
  read_dl_ = t;
  write_dl_ = t;
}

void Conn::SetReadDeadline(Deadline t) {
  std::lock_guard lock(mu_);
  read_dl_ = t;
}

void Conn::SetWriteDeadline(Deadline t) {
  std::lock_guard lock(mu_);
  write_dl_ = t;
}

Status Conn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (fd_ < 0) return {};
  // shutdown wakes a reader or writer waiting in poll; the descriptor itself
  // is closed only once no operation uses it, so its number cannot be reused
  // under a running call.
  ::shutdown(fd_, SHUT_RDWR);
  if (in_flight_ == 0) {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "hookpipe: close"));
  }
  return {};
}

Result<std::unique_ptr<Conn>> Dial(std::string_view address, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string path = SocketPath(address);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos || path.empty()) {
    return Fail(Wrap(Error::FromErrno(EINVAL, ""), "hookpipe: pipe name"));
  }
  if (path.size() >= sizeof(sa.sun_path)) {
    return Fail(Wrap(Error::FromErrno(ENAMETOOLONG, ""), "hookpipe: pipe name"));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  const std::string name(address);
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(Wrap(Error::FromErrno(errno, ""), fmt::format("hookpipe: dial {}", path)));
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return std::make_unique<Conn>(fd, name, hookwire::IsPipeAddress(address), PeerIdentity{});
    const int err = errno;
    if (err == EINPROGRESS) {
      // Not expected for local sockets; wait for the outcome within the deadline.
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, PollMillis(deadline));
      int so = 0;
      socklen_t len = sizeof so;
      if (r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0) {
        return std::make_unique<Conn>(fd, name, hookwire::IsPipeAddress(address), PeerIdentity{});
      }
      ::close(fd);
      if (r == 0) return Fail(TimeoutError("dial"));
      return Fail(Wrap(Error::FromErrno(so != 0 ? so : errno, ""), fmt::format("hookpipe: dial {}", path)));
    }
    ::close(fd);
    if (err != EAGAIN) return Fail(Wrap(Error::FromErrno(err, ""), fmt::format("hookpipe: dial {}", path)));
    // Backlog full: what the Windows build's named pipe reports as busy.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(2) > deadline) {
      return Fail(TimeoutError("dial"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tovra::hookpipe
