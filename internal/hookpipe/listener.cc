#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/filemode/filemode.h"
#include "internal/hookpipe/hookpipe.h"
#include "internal/platform/process_stat.h"
#include "pkg/hookwire/address.h"

namespace tovra::hookpipe {

namespace {

Error BindError(std::string_view address, const Error& cause) {
  return WrapAs(cause, fmt::format("hookpipe: bind {}: {} (a pre-existing instance means the name is squatted)",
                                   address, cause.Text()));
}

// Creates the missing folders of path (0755) and checks the last one: a real
// folder and, under root, root-owned and writable by nobody else, so no other
// account can put its own socket under the pipe's name.
Status EnsureRunDir(const std::string& dir) {
  if (auto made = filemode::MkdirEach(dir, 0755, 0755); !made) return Fail(made.error());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, fmt::format("lstat {}", dir)));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{} is not a directory", dir));
  if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & 0022) != 0)) {
    return Fail(Errorf("{} is owned by uid {} with mode {:o}, not root-owned 0755", dir, st.st_uid,
                       st.st_mode & 07777));
  }
  return {};
}

// Connecting to a socket file tells a live listener from a stale file.
bool SomeoneListens(const sockaddr_un& sa) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  const int err = errno;
  ::close(fd);
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

std::int64_t FileTimeOf(const platform::ProcessStat& st) {
  const std::optional<std::int64_t> micros = platform::ProcessStartMicros(st);
  if (!micros) return 0;
  // 100 ns units since 1601-01-01 UTC.
  constexpr std::int64_t kEpochDelta = 116444736000000000;
  return *micros * 10 + kEpochDelta;
}

PeerIdentity ResolvePeer(int fd, const SessionSource& session_of) {
  Result<PeerIdentity> cred = ReadPeerCredential(fd);
  if (!cred || cred->pid == 0) return {};
  PeerIdentity id = std::move(*cred);
  // Root's credential does not depend on its session: the default source is
  // not asked for it (an injected one always is).
  if (session_of) {
    id.session_id = session_of(id.pid, id.uid);
  } else if (!id.system) {
    id.session_id = DefaultSessionOf(id.pid, id.uid);
  }
  if (auto st = platform::ReadProcessStat(static_cast<int>(id.pid))) {
    id.process = *st;
    id.creation = FileTimeOf(*st);
  }
  return id;
}

}  // namespace

Listener::Listener(int fd, int wake_fd, std::string address, std::string path, bool pipe, ListenOptions options,
                   dev_t dev, ino_t ino)
    : fd_(fd),
      wake_fd_(wake_fd),
      address_(std::move(address)),
      path_(std::move(path)),
      pipe_(pipe),
      options_(std::move(options)),
      dev_(dev),
      ino_(ino) {}

Listener::~Listener() {
  (void)Close();
  std::lock_guard lock(mu_);
  ReleaseFds();
}

void Listener::ReleaseFds() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address, ListenOptions options) {
  const bool pipe = hookwire::IsPipeAddress(address);
  const std::string path = SocketPath(address);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Fail(Wrap(Error::FromErrno(EINVAL, ""), "hookpipe: pipe name"));
  }
  if (path.size() >= sizeof(sa.sun_path)) return Fail(Wrap(Error::FromErrno(ENAMETOOLONG, ""), "hookpipe: pipe name"));
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (pipe) {
    if (auto st = EnsureRunDir(RunDir()); !st) return Fail(BindError(address, st.error()));
    if (!options.socket_mode) options.socket_mode = 0666;
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(BindError(address, Error::FromErrno(errno, "socket")));
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno == EADDRINUSE) {
    struct stat st {};
    if (!SomeoneListens(sa) && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      ::unlink(path.c_str());
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
      errno = EADDRINUSE;
    }
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(BindError(address, Error::FromErrno(err, "")));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(BindError(address, Error::FromErrno(err, "lstat")));
  }
  if (options.socket_mode && ::chmod(path.c_str(), *options.socket_mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(BindError(address, Error::FromErrno(err, "chmod")));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(BindError(address, Error::FromErrno(err, "listen")));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Wrap(Error::FromErrno(err, ""), "hookpipe: close event"));
  }
  return std::unique_ptr<Listener>(
      new Listener(fd, wake, std::string(address), path, pipe, std::move(options), st.st_dev, st.st_ino));
}

bool Listener::BeginAccept() {
  std::lock_guard lock(mu_);
  if (closed_.load()) return false;
  ++in_flight_;
  return true;
}

void Listener::EndAccept() {
  std::lock_guard lock(mu_);
  if (--in_flight_ == 0 && closed_.load()) ReleaseFds();
}

bool Listener::IsClosed() { return closed_.load(std::memory_order_acquire); }

Result<std::unique_ptr<Conn>> Listener::AcceptOne(bool* none, bool blocking) {
  *none = false;
  const int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK));
  if (cfd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      *none = true;
      return std::unique_ptr<Conn>();
    }
    return Fail(Wrap(Error::FromErrno(errno, ""), "hookpipe: connect"));
  }
  PeerIdentity id = ResolvePeer(cfd, options_.session_of);
  return std::make_unique<Conn>(cfd, address_, pipe_, std::move(id), blocking);
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  if (!BeginAccept()) return Fail(Error(kErrClosed));
  struct Ender {
    Listener* l;
    ~Ender() { l->EndAccept(); }
  } ender{this};
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (IsClosed()) return Fail(Error(kErrClosed));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(Error::FromErrno(errno, ""), "hookpipe: connect"));
    }
    bool none = false;
    auto conn = AcceptOne(&none, /*blocking=*/false);
    if (conn && none) continue;
    return conn;
  }
}

bool Listener::WaitPending(std::chrono::milliseconds max) {
  if (!BeginAccept()) return false;
  struct Ender {
    Listener* l;
    ~Ender() { l->EndAccept(); }
  } ender{this};
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int r = ::poll(p, 2, static_cast<int>(max.count()));
  if (IsClosed()) return false;
  return r > 0 && (p[0].revents & POLLIN) != 0;
}

Result<std::unique_ptr<Acceptor>> Listener::NewAcceptor() {
  // Each acceptor counts as an accept in progress for as long as it lives,
  // so the descriptors stay open under it; its own accepts take no lock.
  if (!BeginAccept()) return Fail(Error(kErrClosed));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    const int err = errno;
    EndAccept();
    return Fail(Wrap(Error::FromErrno(err, ""), "hookpipe: acceptor"));
  }
  // Exclusive: a client wakes one of the acceptors waiting on the socket.
  // The close event wakes them all.
  epoll_event ln{};
  ln.events = EPOLLIN | EPOLLEXCLUSIVE;
  ln.data.fd = fd_;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wake_fd_;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd_, &ln) != 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
    const int err = errno;
    ::close(ep);
    EndAccept();
    return Fail(Wrap(Error::FromErrno(err, ""), "hookpipe: acceptor"));
  }
  return std::unique_ptr<Acceptor>(new Acceptor(*this, ep));
}

Acceptor::~Acceptor() {
  ::close(epoll_fd_);
  ln_.EndAccept();
}

Result<std::unique_ptr<Conn>> Acceptor::Accept() {
  while (true) {
    if (ln_.IsClosed()) return Fail(Error(kErrClosed));
    // Waiting first: a client that arrived while this acceptor was busy is
    // already on its ready list, so the wait returns at once for it.
    epoll_event ev[2];
    const int r = ::epoll_wait(epoll_fd_, ev, 2, -1);
    if (ln_.IsClosed()) return Fail(Error(kErrClosed));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(Error::FromErrno(errno, ""), "hookpipe: connect"));
    }
    bool none = false;
    auto conn = ln_.AcceptOne(&none, /*blocking=*/true);
    if (conn && none) continue;  // another acceptor took it
    if (ln_.IsClosed()) return Fail(Error(kErrClosed));
    return conn;
  }
}

Status Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_.load()) return {};
  closed_.store(true, std::memory_order_release);
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (pipe_) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }
  if (in_flight_ == 0) ReleaseFds();
  return {};
}

}  // namespace tovra::hookpipe
