// The transport of the two approval pipes on this build: the pipe
// `\\.\pipe\NAME` is the Unix stream socket <ProgramData>/Tovra/run/NAME.sock
// (the hook pipe's stand-in). The tray-helper pipe is world-connectable
// (0666), the administrator pipe root-only (0600); binding a name that a live
// listener already serves fails (the name is squatted). Each accepted
// connection carries the client snapshot taken at accept: SO_PEERCRED's pid
// and uid, the process's creation time from /proc and a pidfd held as the
// process handle, so later checks talk about that very process even after its
// pid is reused. A client connection records the server's credential.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/hookpipe/hookpipe.h"
#include "pkg/hookwire/stream.h"

namespace tovra::approval::pipe {

inline constexpr std::string_view kHelperPipe = "\\\\.\\pipe\\tovra-approval";
inline constexpr std::string_view kAdminPipe = "\\\\.\\pipe\\tovra-approval-admin";

// The closed-connection error (Accept after Close, I/O after Close).
inline constexpr const Sentinel& kErrClosed = hookpipe::kErrClosed;

// "approvalpipe: <op> deadline exceeded"; IsTimeout holds for it.
Error TimeoutError(std::string_view op);

using Deadline = hookpipe::Deadline;

// The connecting process as seen at accept.
struct ClientSnapshot {
  std::uint32_t pid = 0;
  int process = -1;  // pidfd, owned by the connection
  std::int64_t creation = 0;  // Windows file time, from /proc
  std::uint32_t uid = 0, gid = 0;
  std::uint32_t session = 0;  // from the listener's session source
  bool Resolved() const { return pid != 0 && process >= 0 && creation != 0; }
};

// The server end's credential as the client saw it at connect.
struct ServerCred {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
};

class Conn : public hookwire::ByteReader, public hookwire::ByteWriter {
 public:
  Conn(std::unique_ptr<hookpipe::Conn> c, ClientSnapshot client, std::optional<ServerCred> server);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // 0 is end of stream. Errors: kErrClosed, TimeoutError("read"), others.
  Result<std::size_t> Read(std::span<char> buf) override;
  // Everything or an error (TimeoutError("write") past the deadline).
  Status Write(std::span<const char> buf) override;

  void SetDeadline(Deadline t) { c_->SetDeadline(t); }
  void SetReadDeadline(Deadline t) { c_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) { c_->SetWriteDeadline(t); }
  // Idempotent; ends a read or write waiting in another thread.
  Status Close();
  bool Closed() const;

  const std::string& Addr() const { return c_->address(); }
  // The accept-time snapshot; zero on the client side.
  const ClientSnapshot& Client() const { return client_; }
  // The server's process id (client side), or an error.
  Result<std::uint32_t> ServerProcessID() const;
  std::optional<ServerCred> Server() const { return server_; }

 private:
  std::unique_ptr<hookpipe::Conn> c_;
  ClientSnapshot client_;
  std::optional<ServerCred> server_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

struct ListenerOptions {
  // The socket's mode: 0666 for the tray-helper pipe, 0600 for the
  // administrator pipe.
  mode_t socket_mode = 0666;
  // The client's logon session; unset: hookpipe's default source.
  hookpipe::SessionSource session_of;
};

class Listener {
 public:
  // Errors: "approvalpipe: pipe name: ..." and "approvalpipe: bind NAME: ...
  // (a pre-existing instance means the name is squatted)".
  static Result<std::unique_ptr<Listener>> Listen(std::string_view name, ListenerOptions options);
  ~Listener();

  // The next connection, kErrClosed once Close was called (also for a
  // waiting Accept), else "approvalpipe: connect: <cause>".
  Result<std::unique_ptr<Conn>> Accept();
  // Idempotent; connections already accepted stay open.
  Status Close();
  const std::string& Addr() const { return ln_->Addr(); }
  const std::string& path() const { return ln_->path(); }

 private:
  Listener(std::unique_ptr<hookpipe::Listener> ln, ListenerOptions o) : ln_(std::move(ln)), opts_(std::move(o)) {}
  std::unique_ptr<hookpipe::Listener> ln_;
  ListenerOptions opts_;
};

// The tray-helper pipe (0666) and the administrator pipe (0600).
Result<std::unique_ptr<Listener>> Listen(std::string_view name, hookpipe::SessionSource session_of = {});
Result<std::unique_ptr<Listener>> ListenAdmin(std::string_view name, hookpipe::SessionSource session_of = {});

// Connects within timeout: a busy socket (backlog full) is retried every
// 2 ms, then TimeoutError("dial"); other failures "approvalpipe: dial NAME:
// <cause>" (a refused access stays recognisable with IsPermission).
Result<std::unique_ptr<Conn>> Dial(std::string_view name, std::chrono::nanoseconds timeout);

}  // namespace tovra::approval::pipe
