#include "internal/session/store.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "internal/auth/keys.h"
#include "internal/crypto/canonical_sign.h"
#include "internal/filemode/filemode.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/sqlite/open.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::session {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "session_id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, trace_id TEXT NOT NULL, parent_session_id TEXT, "
    "fingerprint TEXT, tracker_key TEXT NOT NULL, platform TEXT, working_dir TEXT, pid INTEGER DEFAULT 0, "
    "started_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, ended_at TEXT, "
    "state TEXT NOT NULL DEFAULT 'starting', message_count INTEGER DEFAULT 0, action_count INTEGER DEFAULT 0, "
    "convo_anchor TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_sessions_tracker_state ON sessions(tracker_key, state);"
    "CREATE INDEX IF NOT EXISTS idx_sessions_fingerprint ON sessions(fingerprint);"
    "CREATE INDEX IF NOT EXISTS idx_sessions_agent ON sessions(agent_id);";

constexpr const char* kColumns =
    "session_id, agent_id, trace_id, parent_session_id, fingerprint, tracker_key, platform, working_dir, pid, "
    "started_at, last_seen_at, ended_at, state, message_count, action_count, convo_anchor";

// Stored times: UTC, whole seconds, Z, so their texts order as the times.
std::string Stored(TimePoint t) { return textfmt::FormatRFC3339(t); }
TimePoint ParseStored(std::string_view s) {
  auto t = textfmt::ParseRFC3339(s);
  return t ? *t : TimePoint{};
}

bool PersistenceOn(std::string v) {
  auto b = v.find_first_not_of(" \t\r\n\v\f");
  auto e = v.find_last_not_of(" \t\r\n\v\f");
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

SessionPtr FromRow(const sqlite::Stmt& st) {
  auto s = std::make_shared<Session>(st.Text(0), st.Text(5));
  s->AgentID = st.Text(1);
  s->TraceID = st.Text(2);
  s->ParentSessionID = st.Text(3);
  s->Fingerprint = st.Text(4);
  s->Platform = st.Text(6);
  s->WorkingDir = st.Text(7);
  s->PID = st.Int(8);
  s->StartedAt = ParseStored(st.Text(9));
  s->LastSeenAt = ParseStored(st.Text(10));
  if (auto e = st.OptText(11); e && !e->empty()) s->EndedAt = ParseStored(*e);
  s->State = st.Text(12);
  s->MessageCount = st.Int(13);
  s->ActionCount = st.Int(14);
  s->ConvoAnchor = st.Text(15);
  return s;
}

std::string ShortID(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

// The idle time of a log line in the duration form ("1m30s").
std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto total = d.count();
  if (total == 0) return "0s";
  std::string out;
  auto h = total / 3'600'000'000'000LL;
  auto m = (total / 60'000'000'000LL) % 60;
  double sec = static_cast<double>(total % 60'000'000'000LL) / 1e9;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}s", sec);
  return out;
}

}  // namespace

std::string ExtractWorkingDir(std::string_view prompt) {
  if (prompt.empty()) return "";
  static const std::regex kPatterns[] = {
      std::regex(R"(working[\t\n\f\r ]+directory[:\t\n\f\r ]+is[\t\n\f\r ]+(/[^\t\n\f\r "'`]+))", std::regex::icase),
      std::regex(R"(working[\t\n\f\r ]+directory[:\t\n\f\r ]+(/[^\t\n\f\r "'`]+))", std::regex::icase),
      std::regex(R"(working[\t\n\f\r ]+directory[\t\n\f\r ]+at[\t\n\f\r ]+(/[^\t\n\f\r "'`]+))", std::regex::icase),
  };
  const std::string text(prompt);
  for (const auto& re : kPatterns) {
    std::smatch m;
    if (!std::regex_search(text, m, re)) continue;
    std::string path = m[1].str();
    while (!path.empty() && std::string_view(".,;)").find(path.back()) != std::string_view::npos) path.pop_back();
    return path;
  }
  return "";
}

std::string ComputeFingerprint(std::string_view key, std::string_view dir, std::string_view platform) {
  return crypto::SHA256Hex(fmt::format("{}|{}|{}", key, dir, platform)).substr(0, 16);
}

std::string ComputeConvoAnchor(std::string_view messages) {
  if (messages.empty()) return "";
  auto doc = json::Parse(messages);
  if (!doc || !doc->Root().IsArray()) return "";
  std::string joined;
  std::size_t n = 0;
  for (auto v : doc->Root().Elements()) {
    if (n++ == 3) break;
    joined += v.Raw();
  }
  if (n == 0) return "";
  return crypto::SHA256Hex(joined).substr(0, 12);
}

bool Session::IsActive() const {
  std::shared_lock l(mu);
  return State == kStarting || State == kActive;
}
void Session::Touch(TimePoint now) {
  std::unique_lock l(mu);
  LastSeenAt = now;
}
void Session::End(TimePoint now) {
  std::unique_lock l(mu);
  State = kEnded;
  EndedAt = now;
}
bool Session::MatchesFingerprint(std::string_view fp) const {
  std::shared_lock l(mu);
  return !Fingerprint.empty() && Fingerprint == fp;
}

Result<std::string> Marshal(const LifecycleEvent& e) {
  json::Writer w;
  w.BeginObject();
  w.StringField("event_type", e.EventType);
  w.StringField("session_id", e.SessionID);
  w.StringField("parent_session_id", e.ParentSessionID, json::Omit::kEmpty);
  w.StringField("agent_id", e.AgentID);
  w.StringField("platform", e.Platform, json::Omit::kEmpty);
  w.StringField("working_dir", e.WorkingDir, json::Omit::kEmpty);
  w.StringField("fingerprint", e.Fingerprint, json::Omit::kEmpty);
  w.IntField("action_count", e.ActionCount, json::Omit::kEmpty);
  w.StringField("started_at", textfmt::FormatRFC3339Nano(e.StartedAt));
  if (e.EndedAt) w.StringField("ended_at", textfmt::FormatRFC3339Nano(*e.EndedAt));
  if (e.Duration != 0) {
    w.Key("duration_seconds");
    w.Double(e.Duration);
  }
  w.StringField("timestamp", textfmt::FormatRFC3339Nano(e.Timestamp));
  w.EndObject();
  return w.Finish();
}

Store::Store(StoreOptions opts) : logger_(std::move(opts.logger)), clock_(opts.clock ? opts.clock : &clock::System()) {
  if (!logger_) {
    logger_ = [](log::Level l, std::string_view msg, std::span<const log::Attr> attrs) {
      (void)log::SlogRecord(l, msg, attrs);
    };
  }
}

Store::~Store() {
  {
    std::lock_guard l(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();
  if (db_) sqlite3_close_v2(db_);
}

void Store::Log(log::Level l, std::string_view msg, std::vector<log::Attr> attrs) const {
  logger_(l, msg, attrs);
}

Result<std::unique_ptr<Store>> Store::NewStore(const std::string& path, StoreOptions opts) {
  std::string audit;
  if (opts.local_audit) {
    audit = *opts.local_audit;
  } else if (const char* v = std::getenv("TOVRA_LOCAL_AUDIT")) {
    audit = v;
  }
  const bool start_cleanup = opts.start_cleanup;
  std::unique_ptr<Store> st(new Store(std::move(opts)));
  if (!PersistenceOn(audit)) {
    st->Log(log::Level::kInfo, "session store: in-memory only (set TOVRA_LOCAL_AUDIT=1 to persist)", {});
  } else {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto ok = filemode::EnsureDataDir(path.substr(0, slash)); !ok) return Fail(Wrap(ok.error(), "create db dir"));
    }
    auto db = sqlite::OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    if (!db) return Fail(Wrap(db.error(), "open sqlite"));
    st->db_ = *db;
    sqlite3_busy_timeout(st->db_, 5000);
    if (auto wal = sqlite::SetWAL(st->db_); !wal) {
      st->Log(log::Level::kWarn, "session store: WAL mode unavailable, continuing in the default journal mode",
              {{"db", path}, {"error", wal.error().Text()}});
    }
    filemode::SecureSQLite(path);
    if (auto ok = sqlite::Exec(st->db_, kSchema); !ok) {
      sqlite3_close_v2(std::exchange(st->db_, nullptr));
      return Fail(Wrap(ok.error(), "create schema"));
    }
    if (auto ok = st->Load(); !ok) {
      sqlite3_close_v2(std::exchange(st->db_, nullptr));
      return Fail(Wrap(ok.error(), "load active sessions"));
    }
  }
  if (start_cleanup) st->cleanup_ = std::thread([s = st.get()] { s->CleanupLoop(); });
  return st;
}

Status Store::Load() {
  const std::string cutoff = Stored(Now() - kReloadWindow);
  std::size_t count = 0;
  {
    sqlite::Stmt q(db_, fmt::format("SELECT {} FROM sessions WHERE state IN ('starting', 'active', 'draining') "
                                    "AND last_seen_at > ?",
                                    kColumns));
    q.Bind(cutoff);
    for (;;) {
      auto row = q.Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      auto s = FromRow(q);
      if (s->SessionID.empty()) {
        Log(log::Level::kWarn, "failed to scan session row", {{"err", "empty session id"}});
        continue;
      }
      Index(s);
      ++count;
    }
  }
  if (count > 0) Log(log::Level::kInfo, "loaded active sessions from disk", {{"count", std::to_string(count)}});
  sqlite::Stmt reap(db_,
                    "UPDATE sessions SET state = 'ended', ended_at = COALESCE(ended_at, last_seen_at) "
                    "WHERE state IN ('starting', 'active', 'draining') AND last_seen_at <= ?");
  reap.Bind(cutoff);
  if (auto n = reap.Run(); !n) {
    Log(log::Level::kWarn, "failed to reap stale sessions", {{"error", n.error().Text()}});
  } else if (*n > 0) {
    Log(log::Level::kInfo, "reaped stale sessions from previous run", {{"count", std::to_string(*n)}});
  }
  return {};
}

void Store::Index(const SessionPtr& s) {
  active_[s->SessionID] = s;
  by_key_[s->TrackerKey] = s;
  if (!s->Fingerprint.empty()) by_fp_[s->Fingerprint] = s;
  if (!s->AgentID.empty()) by_agent_[s->AgentID] = s;
}

void Store::Write(std::string_view op, const std::string& id, const char* sql,
                  const std::function<void(sqlite::Stmt&)>& bind) const {
  if (!db_) return;
  std::lock_guard l(db_mu_);
  sqlite::Stmt st(db_, sql);
  bind(st);
  st.Bind(id);
  if (auto r = st.Run(); !r) {
    Log(log::Level::kWarn, "session store write failed",
        {{"op", std::string(op)}, {"session_id", id}, {"error", r.error().Text()}});
  }
}

void Store::WriteState(const std::string& id, std::string_view state, TimePoint now) {
  Write("update_state", id, "UPDATE sessions SET state = ?, last_seen_at = ? WHERE session_id = ?",
        [&](sqlite::Stmt& st) { st.Bind(state).Bind(Stored(now)); });
}

void Store::Emit(const char* type, const SessionPtr& s) {
  if (!OnLifecycle) return;
  LifecycleEvent e;
  {
    std::shared_lock l(s->mu);
    e.EventType = type;
    e.SessionID = s->SessionID;
    e.ParentSessionID = s->ParentSessionID;
    e.AgentID = s->AgentID;
    e.Platform = s->Platform;
    e.WorkingDir = s->WorkingDir;
    e.Fingerprint = s->Fingerprint;
    e.ActionCount = s->ActionCount;
    e.StartedAt = s->StartedAt;
    e.EndedAt = s->EndedAt;
    if (std::string_view(type) == "session_end" && s->EndedAt) {
      e.Duration = std::chrono::duration<double>(*s->EndedAt - s->StartedAt).count();
    }
  }
  e.Timestamp = Now();
  OnLifecycle(e);
}

SessionPtr Store::Create(const std::string& key, const std::string& agent, const std::string& trace,
                         const std::string& platform) {
  auto id = auth::NewUUID();
  auto s = std::make_shared<Session>(id ? *id : std::string(), key);
  const auto now = Now();
  s->AgentID = agent;
  s->TraceID = trace;
  s->Platform = platform;
  s->StartedAt = s->LastSeenAt = now;
  s->State = kStarting;
  {
    std::unique_lock l(mu_);
    active_[s->SessionID] = s;
    by_key_[key] = s;
    if (!agent.empty()) by_agent_[agent] = s;
  }
  if (db_) {
    std::lock_guard l(db_mu_);
    sqlite::Stmt st(db_, fmt::format("INSERT INTO sessions ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                     kColumns));
    st.Bind(s->SessionID).Bind(agent).Bind(trace).Bind("").Bind("").Bind(key).Bind(platform).Bind("").BindInt(0);
    st.Bind(Stored(now)).Bind(Stored(now)).BindNull().Bind(s->State).BindInt(0).BindInt(0).Bind("");
    if (auto r = st.Run(); !r) {
      Log(log::Level::kError, "failed to insert session", {{"session_id", s->SessionID}, {"err", r.error().Text()}});
    }
  }
  Log(log::Level::kInfo, "session created",
      {{"session_id", s->SessionID}, {"tracker_key", key}, {"agent_id", agent}, {"platform", platform}});
  return s;
}

#define TOVRA_GETTER(name, index)                                \
  SessionPtr Store::name(const std::string& k) const {          \
    std::shared_lock l(mu_);                                     \
    auto it = index.find(k);                                     \
    return it == index.end() ? nullptr : it->second;             \
  }
TOVRA_GETTER(Get, active_)
TOVRA_GETTER(GetByTrackerKey, by_key_)
TOVRA_GETTER(GetByFingerprint, by_fp_)
TOVRA_GETTER(GetByAgentID, by_agent_)
#undef TOVRA_GETTER

void Store::Activate(const std::string& id) {
  auto s = Get(id);
  if (!s) return;
  const auto now = Now();
  {
    std::unique_lock l(s->mu);
    s->State = kActive;
    s->LastSeenAt = now;
  }
  WriteState(id, kActive, now);
  Emit("session_start", s);
}

void Store::Touch(const std::string& id) {
  auto s = Get(id);
  if (!s) return;
  const auto now = Now();
  bool write = false;
  {
    std::unique_lock l(s->mu);
    write = now - s->LastSeenAt >= kTouchWriteEvery;
    s->LastSeenAt = now;
  }
  if (write) {
    Write("touch", id, "UPDATE sessions SET last_seen_at = ? WHERE session_id = ?",
          [&](sqlite::Stmt& st) { st.Bind(Stored(now)); });
  }
}

void Store::SetFingerprint(const std::string& id, const std::string& fp, const std::string& dir) {
  SessionPtr s;
  {
    std::unique_lock l(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    s = it->second;
    std::unique_lock sl(s->mu);
    s->Fingerprint = fp;
    s->WorkingDir = dir;
    if (!fp.empty()) by_fp_[fp] = s;
  }
  Write("set_fingerprint", id, "UPDATE sessions SET fingerprint = ?, working_dir = ? WHERE session_id = ?",
        [&](sqlite::Stmt& st) { st.Bind(fp).Bind(dir); });
}

void Store::SetConvoAnchor(const std::string& id, const std::string& anchor) {
  auto s = Get(id);
  if (!s) return;
  {
    std::unique_lock l(s->mu);
    s->ConvoAnchor = anchor;
  }
  Write("set_convo_anchor", id, "UPDATE sessions SET convo_anchor = ? WHERE session_id = ?",
        [&](sqlite::Stmt& st) { st.Bind(anchor); });
}

void Store::SetParentSessionID(const std::string& id, const std::string& parent) {
  auto s = Get(id);
  if (!s) return;
  {
    std::unique_lock l(s->mu);
    s->ParentSessionID = parent;
  }
  Write("set_parent_session", id, "UPDATE sessions SET parent_session_id = ? WHERE session_id = ?",
        [&](sqlite::Stmt& st) { st.Bind(parent); });
}

void Store::SetPID(const std::string& id, std::int64_t pid) {
  auto s = Get(id);
  if (!s) return;
  {
    std::unique_lock l(s->mu);
    s->PID = pid;
  }
  Write("set_pid", id, "UPDATE sessions SET pid = ? WHERE session_id = ?", [&](sqlite::Stmt& st) { st.BindInt(pid); });
}

void Store::IncrementActions(const std::string& id) {
  auto s = Get(id);
  if (!s) return;
  std::int64_t n = 0;
  {
    std::unique_lock l(s->mu);
    n = ++s->ActionCount;
  }
  Write("increment_actions", id, "UPDATE sessions SET action_count = ? WHERE session_id = ?",
        [&](sqlite::Stmt& st) { st.BindInt(n); });
}

void Store::UpdateMessageCount(const std::string& id, std::int64_t count) {
  auto s = Get(id);
  if (!s) return;
  {
    std::unique_lock l(s->mu);
    s->MessageCount = count;
  }
  Write("increment_messages", id, "UPDATE sessions SET message_count = ? WHERE session_id = ?",
        [&](sqlite::Stmt& st) { st.BindInt(count); });
}

void Store::StartDraining(const std::string& id) {
  auto s = Get(id);
  if (!s) return;
  const auto now = Now();
  {
    std::unique_lock l(s->mu);
    s->State = kDraining;
    s->LastSeenAt = now;
  }
  WriteState(id, kDraining, now);
  Log(log::Level::kInfo, "session draining", {{"session_id", id}});
}

void Store::EndLocked(SessionPtr s, TimePoint now) {
  s->End(now);
  active_.erase(s->SessionID);
  auto drop = [&](auto& index, const std::string& k) {
    if (auto it = index.find(k); it != index.end() && it->second == s) index.erase(it);
  };
  drop(by_key_, s->TrackerKey);
  std::string fp, agent;
  {
    std::shared_lock l(s->mu);
    fp = s->Fingerprint;
    agent = s->AgentID;
  }
  if (!fp.empty()) drop(by_fp_, fp);
  if (!agent.empty()) drop(by_agent_, agent);
  Write("end_session", s->SessionID, "UPDATE sessions SET state = ?, ended_at = ?, last_seen_at = ? WHERE session_id = ?",
        [&](sqlite::Stmt& st) { st.Bind(kEnded).Bind(Stored(now)).Bind(Stored(now)); });
  Log(log::Level::kInfo, "session ended", {{"session_id", s->SessionID}});
  Emit("session_end", s);
}

void Store::End(const std::string& id) {
  std::unique_lock l(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return;
  SessionPtr s = it->second;  // ending erases the entry the iterator refers to
  EndLocked(s, Now());
}

void Store::Rehydrate(const std::string& id) {
  SessionPtr s;
  const auto now = Now();
  {
    std::unique_lock l(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    s = it->second;
    {
      std::unique_lock sl(s->mu);
      s->State = kActive;
      s->LastSeenAt = now;
    }
    Index(s);
  }
  WriteState(id, kActive, now);
  Log(log::Level::kInfo, "session rehydrated", {{"session_id", id}});
  Emit("session_resume", s);
}

SessionPtr Store::FindRehydrationCandidate(const std::string& key, std::chrono::nanoseconds max_age) const {
  const auto cutoff = Now() - std::chrono::duration_cast<TimePoint::duration>(max_age);
  std::shared_lock l(mu_);
  for (const auto& [id, s] : active_) {
    if (s->TrackerKey != key) continue;
    std::shared_lock sl(s->mu);
    if ((s->State == kActive || s->State == kDraining) && s->LastSeenAt > cutoff) return s;
  }
  return nullptr;
}

SessionPtr Store::FindResumeCandidate(const std::string& fp, std::chrono::nanoseconds window) const {
  if (fp.empty() || !db_) return nullptr;
  const auto cutoff = Stored(Now() - std::chrono::duration_cast<TimePoint::duration>(window));
  std::lock_guard l(db_mu_);
  sqlite::Stmt q(db_, fmt::format("SELECT {} FROM sessions WHERE fingerprint = ? AND state = 'ended' AND ended_at > ? "
                                  "ORDER BY ended_at DESC LIMIT 1",
                                  kColumns));
  q.Bind(fp).Bind(cutoff);
  auto row = q.Step();
  if (!row || !*row) return nullptr;
  return FromRow(q);
}

std::vector<SessionPtr> Store::AllActive() const {
  std::shared_lock l(mu_);
  std::vector<SessionPtr> out;
  out.reserve(active_.size());
  for (const auto& [id, s] : active_) out.push_back(s);
  return out;
}

Status Store::Close() {
  std::unique_lock l(mu_);
  if (!db_) return {};
  {
    std::lock_guard dl(db_mu_);
    for (const auto& [id, s] : active_) {
      std::shared_lock sl(s->mu);
      sqlite::Stmt st(db_,
                      "UPDATE sessions SET agent_id = ?, trace_id = ?, parent_session_id = ?, fingerprint = ?, "
                      "tracker_key = ?, platform = ?, working_dir = ?, pid = ?, last_seen_at = ?, ended_at = ?, "
                      "state = ?, message_count = ?, action_count = ?, convo_anchor = ? WHERE session_id = ?");
      st.Bind(s->AgentID).Bind(s->TraceID).Bind(s->ParentSessionID).Bind(s->Fingerprint).Bind(s->TrackerKey);
      st.Bind(s->Platform).Bind(s->WorkingDir).BindInt(s->PID).Bind(Stored(s->LastSeenAt));
      if (s->EndedAt) {
        st.Bind(Stored(*s->EndedAt));
      } else {
        st.BindNull();
      }
      st.Bind(s->State).BindInt(s->MessageCount).BindInt(s->ActionCount).Bind(s->ConvoAnchor).Bind(id);
      if (auto r = st.Run(); !r) {
        Log(log::Level::kError, "failed to flush session", {{"session_id", id}, {"err", r.error().Text()}});
      }
    }
  }
  std::lock_guard dl(db_mu_);
  const int rc = sqlite3_close_v2(std::exchange(db_, nullptr));
  if (rc != SQLITE_OK) return Fail(Errorf("close sqlite: {}", sqlite3_errstr(rc)));
  return {};
}

void Store::SweepOnce() {
  std::unique_lock l(mu_);
  const auto now = Now();
  std::vector<SessionPtr> ending;
  for (const auto& [id, s] : active_) {
    std::shared_lock sl(s->mu);
    if (s->State == kActive && now - s->LastSeenAt > kIdleActive) {
      Log(log::Level::kInfo, "session: ending idle active session",
          {{"session_id", ShortID(id)}, {"idle", DurationText(now - s->LastSeenAt)}});
      ending.push_back(s);
    } else if (s->State == kDraining && now - s->LastSeenAt > kIdleDraining) {
      Log(log::Level::kInfo, "session: ending drained session", {{"session_id", ShortID(id)}});
      ending.push_back(s);
    } else if (s->State == kStarting && now - s->StartedAt > kStaleStarting) {
      Log(log::Level::kInfo, "session: ending stale starting session", {{"session_id", ShortID(id)}});
      ending.push_back(s);
    }
  }
  for (const auto& s : ending) EndLocked(s, now);
}

void Store::CleanupLoop() {
  std::unique_lock l(stop_mu_);
  while (!stop_cv_.wait_for(l, kSweepEvery, [this] { return stop_; })) {
    l.unlock();
    SweepOnce();
    l.lock();
  }
}

}  // namespace tovra::session
