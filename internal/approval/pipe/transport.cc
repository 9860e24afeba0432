#include "internal/approval/pipe/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/hookpipe/hookpipe.h"
#include "pkg/hookwire/address.h"

namespace tovra::approval::pipe {

namespace {

int OpenPidfd(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// hookpipe's texts carry its own prefix; this pipe's callers expect ours.
Error Rename(const Error& e, std::string_view op) {
  if (IsTimeout(e)) return TimeoutError(op);
  return e;
}

int PollMillis(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

}  // namespace

Error TimeoutError(std::string_view op) {
  return Error::FromCode(std::make_error_code(std::errc::timed_out),
                         fmt::format("approvalpipe: {} deadline exceeded", op));
}

Conn::Conn(std::unique_ptr<hookpipe::Conn> c, ClientSnapshot client, std::optional<ServerCred> server)
    : c_(std::move(c)), client_(client), server_(server) {}

Conn::~Conn() { (void)Close(); }

Result<std::size_t> Conn::Read(std::span<char> buf) {
  auto n = c_->Read(buf);
  if (!n) return Fail(Rename(n.error(), "read"));
  return n;
}

Status Conn::Write(std::span<const char> buf) {
  auto st = c_->Write(buf);
  if (!st) return Fail(Rename(st.error(), "write"));
  return st;
}

Status Conn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (client_.process >= 0) {
      ::close(client_.process);
      client_.process = -1;
    }
  }
  return c_->Close();
}

bool Conn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<std::uint32_t> Conn::ServerProcessID() const {
  if (!server_) return Fail(Error::FromErrno(ENOTCONN, "approvalpipe: server pid"));
  return server_->pid;
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view name, ListenerOptions options) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return Fail(Wrap(Error::FromErrno(EINVAL, "invalid name"), "approvalpipe: pipe name"));
  }
  hookpipe::ListenOptions lo;
  lo.socket_mode = options.socket_mode;
  lo.session_of = options.session_of;
  auto ln = hookpipe::Listener::Listen(name, lo);
  if (!ln) {
    std::string text = ln.error().Text();
    if (text.starts_with("hookpipe: bind ")) text.replace(0, 8, "approvalpipe");
    return Fail(WrapAs(ln.error(), std::move(text)));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(*ln), std::move(options)));
}

Listener::~Listener() { (void)Close(); }

Result<std::unique_ptr<Conn>> Listener::Accept() {
  auto c = ln_->Accept();
  if (!c) {
    if (Is(c.error(), kErrClosed)) return Fail(c.error());
    return Fail(Wrap(c.error(), "approvalpipe: connect"));
  }
  ClientSnapshot snap;
  const hookpipe::PeerIdentity& id = (*c)->identity();
  if (id.resolved && id.pid != 0 && id.creation != 0) {
    const int pidfd = OpenPidfd(id.pid);
    if (pidfd >= 0) {
      snap.pid = id.pid;
      snap.process = pidfd;
      snap.creation = id.creation;
      snap.uid = id.uid;
      snap.gid = id.gid;
      snap.session = id.session_id;
    }
  }
  return std::make_unique<Conn>(std::move(*c), snap, std::nullopt);
}

Status Listener::Close() { return ln_->Close(); }

Result<std::unique_ptr<Listener>> Listen(std::string_view name, hookpipe::SessionSource session_of) {
  return Listener::Listen(name, ListenerOptions{0666, std::move(session_of)});
}

Result<std::unique_ptr<Listener>> ListenAdmin(std::string_view name, hookpipe::SessionSource session_of) {
  return Listener::Listen(name, ListenerOptions{0600, std::move(session_of)});
}

Result<std::unique_ptr<Conn>> Dial(std::string_view name, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string path = hookpipe::SocketPath(name);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string::npos || path.size() >= sizeof(sa.sun_path)) {
    return Fail(Wrap(Error::FromErrno(EINVAL, "invalid name"), "approvalpipe: pipe name"));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Errors name the socket dialled, which is where a user can look.
  const std::string where = fmt::format("approvalpipe: dial {}", path);
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(Wrap(Error::FromErrno(errno, ""), where));
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, PollMillis(deadline));
      int so = 0;
      socklen_t len = sizeof so;
      if (r == 0) {
        ::close(fd);
        return Fail(TimeoutError("dial"));
      }
      err = (r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0) ? so : errno;
    }
    if (err == 0) {
      std::optional<ServerCred> server;
      if (auto cred = hookpipe::ReadPeerCredential(fd)) server = ServerCred{cred->pid, cred->uid};
      auto c = std::make_unique<hookpipe::Conn>(fd, std::string(name), hookwire::IsPipeAddress(name),
                                                hookpipe::PeerIdentity{});
      return std::make_unique<Conn>(std::move(c), ClientSnapshot{}, server);
    }
    ::close(fd);
    if (err != EAGAIN) return Fail(Wrap(Error::FromErrno(err, ""), where));
    // Backlog full: what a named pipe reports as all instances busy.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(2) > deadline) {
      return Fail(TimeoutError("dial"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tovra::approval::pipe
