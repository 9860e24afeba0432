#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

Conn::Conn(int fd, std::string address, bool pipe, PeerIdentity identity)
    : fd_(fd), address_(std::move(address)), pipe_(pipe), identity_(std::move(identity)) {}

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

void Conn::End() {
  std::lock_guard lock(mu_);
  --in_flight_;
  if (closed_ && in_flight_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::size_t> Conn::Read(std::span<char> buf) {
  auto dl = Begin(true);
  if (!dl) return Fail(dl.error());
  struct Ender {
    Conn* c;
    ~Ender() { c->End(); }
  } ender{this};
  if (Passed(*dl)) return Fail(TimeoutError("read"));
  while (true) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (closed()) return Fail(Error(kErrClosed));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) return std::size_t{0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno, "hookpipe: read"));
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, PollMillis(*dl));
    if (closed()) return Fail(Error(kErrClosed));
    if (r < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "hookpipe: wait"));
    if (r == 0 && Passed(*dl)) return Fail(TimeoutError("read"));
  }
}

Status Conn::Write(std::span<const char> buf) {
  auto dl = Begin(false);
  if (!dl) return Fail(dl.error());
  struct Ender {
    Conn* c;
    ~Ender() { c->End(); }
  } ender{this};
  if (Passed(*dl)) return Fail(TimeoutError("write"));
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (closed()) return Fail(Error(kErrClosed));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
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
    if (fd < 0) return Fail(Wrap(Error::FromErrno(errno, ""), fmt::format("hookpipe: dial {}", name)));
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
      return Fail(Wrap(Error::FromErrno(so != 0 ? so : errno, ""), fmt::format("hookpipe: dial {}", name)));
    }
    ::close(fd);
    if (err != EAGAIN) return Fail(Wrap(Error::FromErrno(err, ""), fmt::format("hookpipe: dial {}", name)));
    // Backlog full: the busy pipe of the reference transport.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(2) > deadline) {
      return Fail(TimeoutError("dial"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tovra::hookpipe
