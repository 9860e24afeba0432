// The agents' hook-execution telemetry (hook_execution_start and
// hook_execution_complete) folded into per-session counters and per-hook-name
// baselines in memory. A record becomes a local audit row only when it says
// something unusual (a blocking, failed or cancelled hook, outcomes that do
// not add up, a changed hook count, a first sighting, no session, a refused
// session claim, malformed attributes); every other record is counted and
// dropped. Bounded by its limits; safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/cloud/event.h"
#include "internal/errors/error.h"

namespace tovra::audit {
class DB;
}

namespace tovra::otelrecv {

struct OTelHookFoldLimits {
  int attributed_sessions = 4096;
  int attributed_hook_names = 32768;
  int unattributed_sessions = 1024;
  int unattributed_hook_names = 8192;
  int hook_names_per_session = 256;
};

// The anomaly reasons, in counter order.
inline constexpr std::array<std::string_view, 10> kHookFoldReasons = {
    "blocked",   "non_blocking_error", "cancelled",           "unaccounted_outcome", "num_hooks_changed",
    "baseline",  "no_session",         "hook_name_untracked", "session_id_not_peer", "malformed"};

struct HookCount {
  std::int64_t value = 0;
  bool present = false;
};

struct HookExecRecord {
  bool complete = false;
  std::string hook_name;
  HookCount num_hooks, num_success, num_blocking, num_non_blocking_error, num_cancelled, sequence;
  std::vector<std::string> malformed;
};

// The record's attributes from the event's arguments (a JSON object of
// strings); anything else makes the whole object malformed.
HookExecRecord ParseHookExecRecord(std::string_view event_name, std::string_view arguments);

class OTelHookFold {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Limits below their floors are raised; the per-session cap is kept below
  // each pool's hook-name budget. An empty clock is the system clock.
  OTelHookFold(OTelHookFoldLimits limits, Clock now);

  // One hook-execution record (event_name already normalised). db may be null.
  void Record(audit::DB* db, std::string_view event_name, const cloud::TovraEvent& e);
  // The health record as JSON.
  std::string Health() const;
  const OTelHookFoldLimits& limits() const { return limits_; }

 private:
  struct Baseline {
    std::int64_t last = 0, max = 0;
  };
  struct Session {
    std::string id;
    std::uint64_t starts = 0, completes = 0, num_blocking = 0, num_non_blocking_error = 0, num_cancelled = 0;
    std::int64_t seq_high = -1;
    std::unordered_map<std::string, Baseline> hooks;
  };
  struct Pool {
    int max_sessions = 0, max_hook_names = 0;
    std::list<Session> lru;  // most recently touched first
    std::unordered_map<std::string, std::list<Session>::iterator> sessions;
    std::int64_t hook_names = 0;
    std::uint64_t evicted = 0;
    Session& Touch(const std::string& id);
    void Evict(std::list<Session>::iterator it);
    void MakeRoomForHookName(const Session& current);
  };
  struct PlatformSeen {
    std::uint64_t records = 0;
    std::chrono::system_clock::time_point last{};
  };
  struct Snapshot {
    std::string pool;
    std::uint64_t starts = 0, completes = 0, num_blocking = 0, num_non_blocking_error = 0, num_cancelled = 0;
    std::int64_t seq_high = -1;
    std::size_t hook_names = 0;
  };
  struct Observation {
    std::string reason;
    std::int64_t previous = 0, max_before = 0;
    std::optional<Snapshot> snapshot;
  };

  Observation Observe(const cloud::TovraEvent& e, const HookExecRecord& r);
  void WriteAnomalyRow(audit::DB* db, std::string_view event_name, const std::vector<std::string>& reasons,
                       const cloud::TovraEvent& e, const HookExecRecord& r, const Observation& o);

  OTelHookFoldLimits limits_;
  Clock now_;
  mutable std::mutex mu_;
  std::array<Pool, 2> pools_;  // attributed, unattributed
  std::map<std::string, PlatformSeen> by_platform_;
  std::atomic<std::uint64_t> records_{0}, starts_{0}, completes_{0}, folded_{0}, rows_written_{0}, rows_lost_db_{0},
      rows_lost_ins_{0};
  std::array<std::atomic<std::uint64_t>, 10> by_reason_{};
};

// The anomaly row's JSON (exposed for tests).
Result<std::string> HookAnomalyArgs(std::string_view event_name, const std::vector<std::string>& reasons,
                                    const cloud::TovraEvent& e, const HookExecRecord& r, std::string_view obs_reason,
                                    std::int64_t previous, std::int64_t max_before, const std::string* snapshot_json);

}  // namespace tovra::otelrecv
