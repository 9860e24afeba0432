#include "internal/approval/pipe/sessions.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace tovra::approval::pipe {

namespace {

Error NoSession(std::string detail) {
  return WrapAs(Error(kErrNoInteractiveSession), std::string(kErrNoInteractiveSession.text) + ": " + detail);
}

}  // namespace

void LockTracker::Seed(std::uint32_t session, LockState state) {
  std::lock_guard lock(mu_);
  m_.try_emplace(session, state);
}

void LockTracker::OnSessionChange(std::uint32_t event_type, std::uint32_t session) {
  std::lock_guard lock(mu_);
  switch (event_type) {
    case kSessionLogon:
    case kSessionUnlock:
      m_[session] = LockState::kUnlocked;
      break;
    case kSessionLock:
      m_[session] = LockState::kLocked;
      break;
    case kSessionLogoff:
      m_.erase(session);
      break;
    default:
      break;
  }
}

void LockTracker::Reset() {
  std::lock_guard lock(mu_);
  m_.clear();
}

LockState LockTracker::State(std::uint32_t session) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(session);
  return it == m_.end() ? LockState::kUnknown : it->second;
}

bool Sessions::EventsAcceptedFrom(std::uint32_t accepted_mask) {
  if ((accepted_mask & kAcceptSessionChange) == 0) return false;
  EventsAccepted();
  return true;
}

void Sessions::OnSessionChange(std::uint32_t event_type, std::uint32_t session) {
  locks_.OnSessionChange(event_type, session);
  if (event_type == kSessionLogon || event_type == kSessionLogoff) {
    std::lock_guard lock(mu_);
    users_.erase(session);
  }
}

void Sessions::OnUnreadableNotification() {
  locks_.Reset();
  std::lock_guard lock(mu_);
  users_.clear();
}

LockState Sessions::State(std::uint32_t session) const {
  LockState s = locks_.State(session);
  if (s == LockState::kUnknown && src_.table_lock) s = src_.table_lock(session);
  return s;
}

void Sessions::SeedFromSystem(const std::function<void(const std::string&)>& warn) {
  if (!src_.active_sessions) return;
  auto ids = src_.active_sessions();
  if (!ids) {
    if (warn) {
      warn(fmt::format("approvalpipe: active sessions not read; every session stays locked until a session event: {}",
                       ids.error().Text()));
    }
    return;
  }
  if (!src_.lock_state) return;
  for (std::uint32_t id : *ids) {
    if (auto st = src_.lock_state(id)) locks_.Seed(id, *st);
  }
}

bool Sessions::ActiveUnlocked(std::string_view session_id) const {
  if (!events_live_.load()) return false;
  std::uint32_t session = 0;
  auto [p, ec] = std::from_chars(session_id.data(), session_id.data() + session_id.size(), session);
  if (session_id.empty() || ec != std::errc() || p != session_id.data() + session_id.size()) return false;
  if (!src_.console || !src_.protocol) return false;
  auto proto = src_.protocol(session);
  const std::uint32_t console = src_.console();
  const LockState state = State(session);
  return session != 0 && console != kNoConsole && session == console && state == LockState::kUnlocked && proto &&
         *proto == 0;
}

Result<SessionOfPID> Sessions::ForPID(std::int64_t pid) {
  if (pid < 1 || pid > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return Fail(NoSession(fmt::format("pid {}", pid)));
  }
  if (!src_.pid_session || !src_.query_user) return Fail(NoSession("no session source"));
  auto session = src_.pid_session(static_cast<std::uint32_t>(pid));
  if (!session) return Fail(NoSession(fmt::format("ProcessIdToSessionId({}): {}", pid, session.error().Text())));
  if (*session == 0) return Fail(NoSession(fmt::format("pid {} runs in session 0 (services)", pid)));
  SessionUser user;
  bool cached = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = users_.find(*session); it != users_.end()) {
      user = it->second;
      cached = true;
    }
  }
  if (!cached) {
    auto u = src_.query_user(*session);
    if (!u) return Fail(u.error());
    if (u->sid.empty()) return Fail(NoSession(fmt::format("session {} has no user SID", *session)));
    user = *u;
    std::lock_guard lock(mu_);
    users_[*session] = user;
  }
  return SessionOfPID{std::to_string(*session), user.sid, user.display_name};
}

HelperIdentity IdentityOf(std::string_view sid, std::string_view display_name, std::uint32_t session,
                          std::uint32_t pid, std::int64_t creation) {
  return HelperIdentity{std::string(sid), std::string(display_name), std::to_string(session),
                        fmt::format("pid={} created={}", pid, creation)};
}

void HelperConns::Track(std::string_view sid, std::shared_ptr<TrackedConn> c) {
  std::lock_guard lock(mu_);
  auto& set = m_[std::string(sid)];
  std::erase_if(set, [](const std::shared_ptr<TrackedConn>& t) { return t->ClosedTracked(); });
  set.push_back(std::move(c));
}

int HelperConns::Drop(std::string_view sid) {
  std::vector<std::shared_ptr<TrackedConn>> set;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(sid);
    if (it == m_.end()) return 0;
    set = std::move(it->second);
    m_.erase(it);
  }
  for (auto& c : set) (void)c->CloseTracked();
  return static_cast<int>(set.size());
}

Result<PeerCred> HookPeerCred(const std::optional<hookpipe::PeerIdentity::Process>& peer, std::int64_t expected_pid) {
  if (peer && peer->pid != 0 && peer->creation != 0 && !peer->user_sid.empty()) {
    if (expected_pid < 1 || expected_pid == static_cast<std::int64_t>(peer->pid)) {
      PeerCred c;
      c.uid = 0;
      c.pid = peer->pid;
      c.start_time = peer->creation;
      c.key = peer->user_sid;
      return c;
    }
    return Fail(WrapAs(Error(kErrNoHookIdentity),
                       fmt::format("{}: hook peer pid {} disagrees with the pipe's {}", kErrNoHookIdentity.text,
                                   expected_pid, peer->pid)));
  }
  return Fail(Error(kErrNoHookIdentity));
}

}  // namespace tovra::approval::pipe
