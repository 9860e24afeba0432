// The hook pipe: the local stream connection that carries the hook wire's
// frames between the hook program and the daemon.
//
// This build's stand-in for a Windows named pipe lives here (not in
// internal/platform): the pipe address `\\.\pipe\NAME` is the Unix stream
// socket <ProgramData>/Tovra/run/NAME.sock, world-connectable (0666) like the
// pipe's access list; the peer's identity comes from SO_PEERCRED at accept
// (uid 0 plays LocalSystem; the logon session from an injectable source,
// by default /proc/<pid>/sessionid, else the uid). Any address that is not a
// pipe address is a Unix socket path used as given.
//
// Every read and write honours its deadline and ends promptly when the
// connection is closed from another thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/platform/process_stat.h"
#include "pkg/hookwire/stream.h"

namespace tovra::hookpipe {

// The hook pipe's name; both programs use it unless configured otherwise.
inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\tovra-hook";
// The daemon's override of its endpoint.
inline constexpr std::string_view kSocketEnv = "TOVRA_HOOK_SOCKET";

// A connection or listener used after Close.
inline constexpr Sentinel kErrClosed{"use of closed network connection"};

// "hookpipe: <op> deadline exceeded"; IsTimeout holds for it.
Error TimeoutError(std::string_view op);

// <ProgramData>/Tovra/run: the folder of the pipe sockets.
std::string RunDir();
// The socket path of an address: a pipe address maps into RunDir(); any
// other address is returned unchanged.
std::string SocketPath(std::string_view address);
// The value of TOVRA_HOOK_SOCKET when set and not empty, else kPipeName.
std::string HookAddress();

using Deadline = std::chrono::steady_clock::time_point;  // {} = none

// The connecting process, taken at accept.
struct PeerIdentity {
  bool resolved = false;
  bool system = false;          // uid 0
  // From the listener's session source; the default source is not asked
  // for a uid-0 peer (0 then), whose credential does not depend on it.
  std::uint32_t session_id = 0;
  std::uint32_t pid = 0;
  // Process creation time as a Windows file time (100 ns since 1601-01-01
  // UTC), from /proc; 0 when unavailable.
  std::int64_t creation = 0;
  std::string user_sid;         // the uid in decimal
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The peer's stat record as read at accept (creation above comes from it);
  // absent when unreadable. Lets the daemon's snapshot of the peer's process
  // chain start without reading the peer again.
  std::optional<platform::ProcessStat> process;

  // The pid when resolved and non-zero, else -1.
  std::int64_t ClientPID() const;
  struct Process {
    std::uint32_t pid = 0;
    std::int64_t creation = 0;
    std::string user_sid;
  };
  // Only when resolved with a non-zero pid, creation time and SID.
  std::optional<Process> PeerProcess() const;
};

// The kernel's credential of a connected socket's peer (SO_PEERCRED), as a
// resolved identity: pid, uid, gid, and the uid's system flag and SID. The
// session, creation time and stat record are left for the caller. A pid of
// 0 (a peer the kernel cannot name in this pid namespace) is kept as it is.
// Errors: "SO_PEERCRED: <errno text>".
Result<PeerIdentity> ReadPeerCredential(int fd);

// 0 for a resolved uid-0 peer, 0x100000 + session id for another resolved
// peer, -1 when unresolved.
inline constexpr std::int64_t kUserPeerBase = 0x100000;
std::int64_t EncodePeer(const PeerIdentity& id);

// Whether an encoded peer may send hook frames: uid 0 always; a user only
// when its session (neither 0 nor 0xFFFFFFFF) is among the logged-on ones.
bool PeerMayClaimEnforcement(std::int64_t peer, std::span<const std::uint32_t> logged_on);

// A session as the session lister reports it: state 0 active, 4
// disconnected (on this build: a logind session that is online but not in
// the foreground), anything else otherwise.
struct SessionState {
  std::uint32_t id = 0;
  std::uint32_t state = 0;
};
// The ids, in order, of the sessions that count as logged on: id neither 0
// nor 0xFFFFFFFF, state 0 or 4.
std::vector<std::uint32_t> LoggedOnSessions(std::span<const SessionState> sessions);
// Reads logind's session records in dir (default /run/systemd/sessions):
// numeric file names, "STATE=active" is 0, "STATE=online" is 4, others 1.
Result<std::vector<SessionState>> ReadLogindSessions(std::string_view dir);
// The sessions of the processes running now, each active, for a machine
// without a session manager: every numeric entry of proc_dir (normally
// /proc) in its session as DefaultSessionOf gives it (the audit session,
// else the owner's uid), each id once, in ascending order. Processes that
// end during the scan are skipped.
Result<std::vector<SessionState>> ReadProcessSessions(std::string_view proc_dir);
// The default lister: logind's records when logind keeps them (the machine
// runs systemd and /run/systemd/sessions is readable), else
// ReadProcessSessions("/proc"). Without a session manager a user counts as
// logged on while a process of its session runs, so an unprivileged caller
// is not refused merely because nothing tracks logins.
Result<std::vector<SessionState>> DefaultSessions();
using SessionLister = std::function<Result<std::vector<SessionState>>()>;
// Replaces the lister behind LoggedOnSessionIDs (nullptr restores the
// default, DefaultSessions). Set before the listener starts.
void SetSessionLister(SessionLister lister);
// LoggedOnSessions of the lister's answer; empty when the lister fails.
std::vector<std::uint32_t> LoggedOnSessionIDs();

// The logon session of a peer process: given pid and uid.
using SessionSource = std::function<std::uint32_t(std::uint32_t pid, std::uint32_t uid)>;
// /proc/<pid>/sessionid when readable and set, else the uid.
std::uint32_t DefaultSessionOf(std::uint32_t pid, std::uint32_t uid);

// One connection, either side. Thread-safe: one thread may read while
// another writes; Close from any thread ends both. Deadlines apply to the
// next operation, not to one already waiting.
class Conn : public hookwire::ByteReader, public hookwire::ByteWriter {
 public:
  // blocking: fd is in blocking mode; reads then sleep in the kernel under a
  // receive time-out instead of polling. Either way the deadlines hold.
  Conn(int fd, std::string address, bool pipe, PeerIdentity identity, bool blocking = false);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // 0 is end of stream (also when the peer reset the connection). Errors:
  // kErrClosed, TimeoutError("read") when the deadline has passed or passes
  // while waiting (no I/O is started past it), "hookpipe: read: <cause>".
  Result<std::size_t> Read(std::span<char> buf) override;
  // Writes everything or fails: kErrClosed, TimeoutError("write"),
  // "short write", "hookpipe: write: <cause>".
  Status Write(std::span<const char> buf) override;
  // Both parts in one send where the socket takes them.
  Status WritePair(std::span<const char> head, std::span<const char> body, bool* head_written) override;

  void SetDeadline(Deadline t);
  void SetReadDeadline(Deadline t);
  void SetWriteDeadline(Deadline t);
  // Idempotent; the second call returns no error.
  Status Close();

  // The address dialled or listened on (LocalAddr and RemoteAddr alike).
  const std::string& address() const { return address_; }
  // True when the connection came over a pipe address.
  bool is_pipe() const { return pipe_; }
  // The peer as resolved at accept; all zero on the client side.
  PeerIdentity Identity() const { return identity_; }
  // The same without a copy; it never changes after accept.
  const PeerIdentity& identity() const { return identity_; }
  std::optional<PeerIdentity::Process> PeerProcess() const { return identity_.PeerProcess(); }

 private:
  // Registers an operation; fails when closed. Copies the deadline.
  Result<Deadline> Begin(bool read);
  void End();
  // Ends a begun operation when it goes out of scope.
  struct EndOnExit;
  bool closed() const;

  // Receives into the read buffer, or straight into dst when it is larger.
  Result<std::size_t> Recv(char* dst, std::size_t n, Deadline dl);
  // Sets the socket's receive time-out so that a wait ends by dl.
  bool ArmReceiveTimeout(Deadline dl);

  mutable std::mutex mu_;
  int fd_;
  bool closed_ = false;
  int in_flight_ = 0;
  Deadline read_dl_{};
  Deadline write_dl_{};
  const bool blocking_;
  // Reader's side only (one reader at a time): bytes received ahead of the
  // caller's request (a frame's header and body come in one receive), and
  // the receive time-out last set, in microseconds (0: none).
  std::int64_t rcvtimeo_us_ = 0;
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
  char buf_[4096];
  const std::string address_;
  const bool pipe_;
  const PeerIdentity identity_;
};

// Connects to the address within timeout. A pipe address whose socket is
// busy (backlog full) is retried every 2 ms until the deadline, then
// TimeoutError("dial"); any other failure, a missing socket included, is
// "hookpipe: dial <address>: <cause>" at once (IsNotExist and the
// connection-refused code stay visible). An address with a NUL byte or too
// long for a socket is "hookpipe: pipe name: <cause>".
Result<std::unique_ptr<Conn>> Dial(std::string_view address, std::chrono::nanoseconds timeout);

struct ListenOptions {
  // Mode of the socket file; unset: 0666 for a pipe address (the pipe is
  // world-connectable), untouched for another path (its caller sets it).
  std::optional<mode_t> socket_mode;
  // The peer's logon session; unset: DefaultSessionOf.
  SessionSource session_of;
  // Kept for the pipe transport's spare-instance failures; a socket has no
  // instances, so this build never calls it.
  std::function<void()> on_spare_failure;
};

class Listener;

// One thread's way of waiting for the listener's next client. Threads that
// accept for themselves each hold an acceptor of their own: a new client
// wakes one waiting acceptor, not every waiter. The listener must outlive
// its acceptors.
class Acceptor {
 public:
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // As Listener::Accept.
  Result<std::unique_ptr<Conn>> Accept();

 private:
  friend class Listener;
  Acceptor(Listener& ln, int epoll_fd) : ln_(ln), epoll_fd_(epoll_fd) {}

  Listener& ln_;
  int epoll_fd_;
};

class Listener {
 public:
  // Listens on the address. A pipe address creates RunDir() (0755) when
  // missing and refuses a run folder that is a link or, when running as root,
  // is not root-owned or is writable by others. A socket already there with a
  // live listener fails with "hookpipe: bind <address>: <cause> (a
  // pre-existing instance means the name is squatted)"; a stale socket
  // nobody listens on is replaced.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address, ListenOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next client; its identity is resolved before returning.
  // kErrClosed once the listener is closed (also for a waiting Accept).
  // Other errors: "hookpipe: connect: <cause>".
  Result<std::unique_ptr<Conn>> Accept();
  // An acceptor for one waiting thread. Fails with "hookpipe: acceptor:
  // <cause>" when out of descriptors, with kErrClosed once closed.
  Result<std::unique_ptr<Acceptor>> NewAcceptor();
  // Waits up to max for a client to be waiting for its accept, without
  // accepting it: true when one waits, false on time-out or once closed.
  // Lets a thread that does not accept watch a listener whose acceptors are
  // all busy.
  bool WaitPending(std::chrono::milliseconds max);
  // Stops accepting; idempotent. A pipe address's socket file is removed
  // when it is still the one this listener made.
  Status Close();

  const std::string& Addr() const { return address_; }
  const std::string& path() const { return path_; }

 private:
  Listener(int fd, int wake_fd, std::string address, std::string path, bool pipe, ListenOptions options,
           dev_t dev, ino_t ino);
  friend class Acceptor;
  void ReleaseFds();
  // Registers an accept; fails once closed. EndAccept undoes it.
  bool BeginAccept();
  void EndAccept();
  bool IsClosed();
  // One accept4 of a waiting client: a connection (its socket in blocking
  // mode when asked), nothing for "none waiting" (or a client that gave up),
  // or the error.
  Result<std::unique_ptr<Conn>> AcceptOne(bool* none, bool blocking);

  std::mutex mu_;
  int fd_;
  int wake_fd_;
  std::atomic<bool> closed_{false};  // written under mu_
  int in_flight_ = 0;
  const std::string address_;
  const std::string path_;
  const bool pipe_;
  ListenOptions options_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace tovra::hookpipe
