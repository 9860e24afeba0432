// The forward proxy's own sessions: one per agent process's LLM traffic,
// minted when a tunnel opens, active on the first request with a body,
// draining when the last tunnel closes and ended after silence. Held in
// memory under four indexes and, with TOVRA_LOCAL_AUDIT on, mirrored into
// sessions.db so a restart within 30 minutes picks them up again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/log/lanes.h"
#include "internal/log/log.h"
#include "internal/sqlite/stmt.h"

namespace tovra::session {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kDraining = "draining";
inline constexpr std::string_view kEnded = "ended";

// The working directory named in a system prompt ("Working directory: /x"),
// or empty; only paths that begin with a slash are recognised.
std::string ExtractWorkingDir(std::string_view prompt);
// The first 16 hex digits of SHA-256("key|dir|platform").
std::string ComputeFingerprint(std::string_view tracker_key, std::string_view working_dir,
                               std::string_view platform);
// The first 12 hex digits of SHA-256 over the exact text of the first three
// messages; empty for anything but a non-empty JSON array.
std::string ComputeConvoAnchor(std::string_view messages_json);

class Session {
 public:
  Session(std::string id, std::string tracker_key) : SessionID(std::move(id)), TrackerKey(std::move(tracker_key)) {}

  const std::string SessionID;
  const std::string TrackerKey;

  mutable std::shared_mutex mu;  // guards every field below
  std::string AgentID;
  std::string TraceID;
  std::string ParentSessionID;
  std::string Platform;
  std::string WorkingDir;
  std::int64_t PID = 0;
  TimePoint StartedAt;
  TimePoint LastSeenAt;
  std::optional<TimePoint> EndedAt;
  std::string State;
  std::int64_t MessageCount = 0;
  std::int64_t ActionCount = 0;
  std::string Fingerprint;
  std::string ConvoAnchor;

  bool IsActive() const;
  void Touch(TimePoint now);
  void End(TimePoint now);
  bool MatchesFingerprint(std::string_view fp) const;
};
using SessionPtr = std::shared_ptr<Session>;

struct LifecycleEvent {
  std::string EventType;
  std::string SessionID;
  std::string ParentSessionID;
  std::string AgentID;
  std::string Platform;
  std::string WorkingDir;
  std::string Fingerprint;
  std::int64_t ActionCount = 0;
  TimePoint StartedAt;
  std::optional<TimePoint> EndedAt;
  double Duration = 0;
  TimePoint Timestamp;
};
Result<std::string> Marshal(const LifecycleEvent& e);

// Structured lines: (level, message, attributes); the default is the log's
// structured lane.
using Logger = std::function<void(log::Level, std::string_view, std::span<const log::Attr>)>;

struct StoreOptions {
  Logger logger;                    // absent: the process-wide structured lane
  clock::Clock* clock = nullptr;    // absent: the system clock
  bool start_cleanup = true;        // the 30-second sweep task
  // Read once: TOVRA_LOCAL_AUDIT from the environment when absent.
  std::optional<std::string> local_audit;
};

class Store {
 public:
  static constexpr auto kSweepEvery = std::chrono::seconds(30);
  static constexpr auto kIdleActive = std::chrono::minutes(10);
  static constexpr auto kIdleDraining = std::chrono::minutes(5);
  static constexpr auto kStaleStarting = std::chrono::minutes(1);
  static constexpr auto kReloadWindow = std::chrono::minutes(30);
  static constexpr auto kTouchWriteEvery = std::chrono::seconds(5);

  static Result<std::unique_ptr<Store>> NewStore(const std::string& db_path, StoreOptions opts = {});
  ~Store();

  std::function<void(const LifecycleEvent&)> OnLifecycle;

  SessionPtr Create(const std::string& tracker_key, const std::string& agent_id, const std::string& trace_id,
                    const std::string& platform);
  SessionPtr Get(const std::string& id) const;
  SessionPtr GetByTrackerKey(const std::string& key) const;
  SessionPtr GetByFingerprint(const std::string& fp) const;
  SessionPtr GetByAgentID(const std::string& agent) const;

  void Activate(const std::string& id);
  void Touch(const std::string& id);
  void SetFingerprint(const std::string& id, const std::string& fp, const std::string& working_dir);
  void SetConvoAnchor(const std::string& id, const std::string& anchor);
  void SetParentSessionID(const std::string& id, const std::string& parent);
  void SetPID(const std::string& id, std::int64_t pid);
  void IncrementActions(const std::string& id);
  void UpdateMessageCount(const std::string& id, std::int64_t count);
  void StartDraining(const std::string& id);
  void End(const std::string& id);
  void Rehydrate(const std::string& id);
  SessionPtr FindRehydrationCandidate(const std::string& tracker_key, std::chrono::nanoseconds max_age) const;
  SessionPtr FindResumeCandidate(const std::string& fp, std::chrono::nanoseconds window) const;
  std::vector<SessionPtr> AllActive() const;
  Status Close();

  // One pass of the cleanup task (tests drive it with a fake clock).
  void SweepOnce();
  bool Persistent() const { return db_ != nullptr; }

 private:
  explicit Store(StoreOptions opts);
  TimePoint Now() const { return clock_->Now().wall; }
  void Log(log::Level l, std::string_view msg, std::vector<log::Attr> attrs) const;
  void EndLocked(SessionPtr s, TimePoint now);
  void Write(std::string_view op, const std::string& id, const char* sql,
             const std::function<void(sqlite::Stmt&)>& bind) const;
  void WriteState(const std::string& id, std::string_view state, TimePoint now);
  void Emit(const char* type, const SessionPtr& s);
  void Index(const SessionPtr& s);
  Status Load();
  void CleanupLoop();

  sqlite3* db_ = nullptr;
  mutable std::mutex db_mu_;  // one statement at a time on the connection
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SessionPtr> active_, by_key_, by_fp_, by_agent_;
  Logger logger_;
  clock::Clock* clock_;
  std::thread cleanup_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
};

}  // namespace tovra::session
