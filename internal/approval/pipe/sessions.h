// Interactive sessions and their lock state: whether the agent's session is
// the active, unlocked console session (a hold may wait for a human only
// then), the login session and user of a process, the accept-time identity of
// the hook program behind a hook connection, and the set of open tray-helper
// connections per user. The tracker takes its sources as functions; the
// platform (approval/platform) fills them from this build's session table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/approval/broker.h"
#include "internal/errors/error.h"
#include "internal/hookpipe/hookpipe.h"

namespace tovra::approval::pipe {

enum class LockState : int { kUnknown = 0, kLocked = 1, kUnlocked = 2 };

// Session-change event types (WTS_SESSION_*).
inline constexpr std::uint32_t kSessionLogon = 5;
inline constexpr std::uint32_t kSessionLogoff = 6;
inline constexpr std::uint32_t kSessionLock = 7;
inline constexpr std::uint32_t kSessionUnlock = 8;
inline constexpr std::uint32_t kNoConsole = 0xFFFFFFFF;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;

inline constexpr Sentinel kErrNoInteractiveSession{"approvalpipe: process has no interactive session"};
inline constexpr Sentinel kErrNoHookIdentity{
    "approval: hook connection exposes no complete accept-time process identity (pid, creation time, SID)"};
inline constexpr Sentinel kErrNoUserToken{"approvalpipe: no user token for session"};

class LockTracker {
 public:
  // Records the state only when the session has none yet: an event wins.
  void Seed(std::uint32_t session, LockState state);
  void OnSessionChange(std::uint32_t event_type, std::uint32_t session);
  void Reset();
  LockState State(std::uint32_t session) const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, LockState> m_;
};

struct SessionUser {
  std::string sid;  // this build: the uid in decimal
  std::string display_name;
};

struct SessionSources {
  std::function<std::uint32_t()> console;                            // kNoConsole when none
  std::function<Result<std::uint16_t>(std::uint32_t)> protocol;      // 0 console, 2 remote desktop
  std::function<Result<std::uint32_t>(std::uint32_t pid)> pid_session;
  std::function<Result<SessionUser>(std::uint32_t)> query_user;
  // Seeding at endpoint open.
  std::function<Result<std::vector<std::uint32_t>>()> active_sessions;
  std::function<Result<LockState>(std::uint32_t)> lock_state;
  // This build's session table: the lock state it holds now, asked when no
  // event and no seed recorded one, so an edited table acts at once.
  std::function<LockState(std::uint32_t)> table_lock;
};

struct SessionOfPID {
  std::string id;  // decimal
  std::string sid, display_name;
};

class Sessions {
 public:
  explicit Sessions(SessionSources src) : src_(std::move(src)) {}

  void EventsAccepted() { events_live_.store(true); }
  bool EventsAcceptedFrom(std::uint32_t accepted_mask);
  bool EventsLive() const { return events_live_.load(); }
  void OnSessionChange(std::uint32_t event_type, std::uint32_t session);
  // An unreadable notification: forgets every lock state and cached user.
  void OnUnreadableNotification();
  void Seed(std::uint32_t session, LockState state) { locks_.Seed(session, state); }
  LockState State(std::uint32_t session) const;
  // Warns through warn when the active sessions cannot be listed.
  void SeedFromSystem(const std::function<void(const std::string&)>& warn);
  bool ActiveUnlocked(std::string_view session_id) const;
  Result<SessionOfPID> ForPID(std::int64_t pid);

 private:
  SessionSources src_;
  LockTracker locks_;
  std::atomic<bool> events_live_{false};
  std::mutex mu_;
  std::map<std::uint32_t, SessionUser> users_;
};

// The verified identity of a tray helper.
struct HelperIdentity {
  std::string os_user, display_name, session_id, peer_key;
};
HelperIdentity IdentityOf(std::string_view sid, std::string_view display_name, std::uint32_t session,
                          std::uint32_t pid, std::int64_t creation);

class TrackedConn {
 public:
  virtual ~TrackedConn() = default;
  virtual Status CloseTracked() = 0;
  virtual bool ClosedTracked() const = 0;
};

// The open tray-helper connections by user SID.
class HelperConns {
 public:
  void Track(std::string_view sid, std::shared_ptr<TrackedConn> c);
  // Closes every connection of the user; returns how many the set held.
  int Drop(std::string_view sid);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<TrackedConn>>, std::less<>> m_;
};

// The hook program behind a hook connection, from the identity the
// connection captured at accept. An expected pid below 1 accepts the
// connection's pid.
Result<PeerCred> HookPeerCred(const std::optional<hookpipe::PeerIdentity::Process>& peer, std::int64_t expected_pid);

}  // namespace tovra::approval::pipe
