// The daily event budget meter, in shadow mode: it measures the cloud events a
// forwarder accepts against a daily allowance of rows and bytes and works out
// which events of the budgeted classes a real budget would have shed. It never
// drops, delays or changes an event; it only counts. Its findings are the
// "budget" block of the health record and a compact heartbeat block; its day
// survives restarts through the state file (state_file.h).
//
// One Meter belongs to one forwarder, which calls Observe for every event it
// accepts (after the event has its final content, before it is queued), runs
// Run while it runs, and calls Save once more when it stops.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/budget/rules.h"
#include "internal/clock/clock.h"
#include "internal/cloud/event.h"
#include "internal/errors/error.h"

namespace tovra::budget {

struct StateFile;  // state_file.h

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

struct Allowance {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
  bool operator==(const Allowance&) const = default;
};
// The allowance in force: per day.
inline constexpr Allowance kDefaultAllowance{60000, 150000000};

// What an event is charged when its wire size cannot be computed exactly.
inline constexpr std::int64_t kSizeFallbackBytes = 65536;
// The unclassified tally keeps at most this many distinct keys; later new
// keys are counted together as "other".
inline constexpr std::size_t kMaxUnclassifiedKeys = 32;
// Each part of an unclassified key (action type, session event) is cut to
// this many bytes at a UTF-8 boundary, so outside text cannot grow the tally.
inline constexpr std::size_t kMaxUnclassifiedKeyBytes = 128;

struct Counts {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Counts&) const = default;
};

struct BucketLevel {
  double rows = 0;
  double rows_capacity = 0;
  double bytes = 0;
  double bytes_capacity = 0;
};
struct Buckets {
  BucketLevel daily;
  BucketLevel hourly;
};
struct ClassUse {
  Counts since_boot;
  Counts day;
  Counts hour;
};
struct ShedUse {
  std::string step;  // the class's shed step name
  Counts since_boot;
  Counts day;
  Counts hour;
  std::map<std::string, Counts> day_by_reason;  // "daily", "hourly"
};
struct RuleUse {
  std::string rule;
  std::string cls;
  bool approximated = false;
  Counts since_boot;
};
struct UnclassifiedUse {
  std::uint64_t rows = 0;
  std::map<std::string, std::uint64_t> action_types;
  std::uint64_t other = 0;
};
struct SizeFallbackUse {
  std::uint64_t events = 0;
  std::int64_t bytes_each = kSizeFallbackBytes;
};
struct PersistenceState {
  std::string path;
  bool enabled = false;
  std::uint64_t saves = 0;
  std::uint64_t errors = 0;
  std::string last_error;
  std::optional<WallTime> last_error_at;
};
// Why the meter started fresh ("not_persisted", "missing", "refused_symlink",
// "unreadable", "corrupt", "future", "stale", "allowance_changed").
struct ResetRecord {
  std::string reason;
  WallTime at;
  std::string detail;
};
// Which state file the meter continued.
struct RestoredRecord {
  std::string from_boot_id;
  WallTime persisted_at;
  double age_seconds = 0;
  bool day_restored = false;
};

// The "budget" block of the health record (members in this order; JSON form
// in health_json.h).
struct Health {
  std::string mode;  // always "shadow"
  std::string state;
  WallTime state_since;
  std::vector<std::string> shedding_classes;
  std::int64_t allowance_rows = 0;
  std::int64_t allowance_bytes = 0;
  std::vector<std::string> budgeted_classes;
  bool resets_continuous = false;
  Buckets buckets;
  std::map<std::string, ClassUse> used_by_class;
  std::uint64_t rows_metered_total = 0;
  std::int64_t forwarder_enqueued_total = 0;  // the forwarder fills it in
  std::map<std::string, ShedUse> would_shed_by_class_step;
  std::map<std::string, std::uint64_t> refused_by;
  std::optional<WallTime> last_shed_at;
  std::vector<RuleUse> by_rule;
  UnclassifiedUse unclassified;
  SizeFallbackUse size_fallback;
  std::int64_t day_index = 0;
  std::int64_t hour_index = 0;
  std::string boot_id;
  std::optional<WallTime> persisted_at;
  PersistenceState persistence;
  std::optional<ResetRecord> reset;
  std::optional<RestoredRecord> restored;
  std::vector<std::string> not_computed;
};

struct HeartbeatFill {
  double daily_rows = 0;
  double daily_bytes = 0;
  double hourly_rows = 0;
  double hourly_bytes = 0;
};
struct HeartbeatClassDay {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t would_shed_rows = 0;
  std::uint64_t would_shed_bytes = 0;
};
struct HeartbeatBlock {
  std::string mode;
  std::string state;
  std::int64_t allowance_rows = 0;
  std::int64_t allowance_bytes = 0;
  HeartbeatFill fill;
  std::int64_t day_index = 0;
  std::string boot_id;
  std::string reset_reason;
  std::map<std::string, HeartbeatClassDay> day;
  std::uint64_t size_fallbacks = 0;
};

// Replaces a whole file; the default is safewrite::WriteFileAtomicSync.
using WriteFileFn = std::function<Status(std::string_view path, std::string_view bytes, mode_t bits)>;

struct MeterOptions {
  // budget-meter.json in the data folder for the daemon's forwarder; empty:
  // never persisted.
  std::string state_path;
  // The machine identifier the forwarder stamps on events that carry none.
  std::string stamp;
  // Wall and monotonic readings; clock::System() when null. Must outlive the meter.
  clock::Clock* clock = nullptr;
  WriteFileFn write_file;
};

class Meter {
 public:
  // Never fails: a missing, unreadable or refused state file leaves a fresh
  // meter (every bucket at half) with a reset record and one log line.
  explicit Meter(MeterOptions options);
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Meters one event. Safe from any thread; classification and sizing run
  // before the lock. The event is only read.
  void Observe(const cloud::TovraEvent& e);

  Health GetHealth();
  HeartbeatBlock GetHeartbeat();

  // Writes the state file (mode 0600, flushed). Nothing and no error without a
  // state path. A failure is counted in the persistence record and returned as
  // "budget meter: save <path>: <cause>".
  Status Save();
  // Saves every interval until stop is requested; failures are logged at most
  // once every ten minutes. Returns at once without a state path. Nothing is
  // saved on the way out: the forwarder's final Save does that.
  void Run(std::stop_token stop, std::chrono::nanoseconds interval);

 private:
  struct Bucket {
    double level = 0;
    double capacity = 0;
    double per_nano = 0;
  };
  // Order: daily rows, daily bytes, hourly rows, hourly bytes.
  struct BucketSet {
    std::array<Bucket, 4> b;
    WallTime at_wall;
    MonoTime at_mono;
  };
  struct Window {
    std::int64_t index = 0;
    std::array<Counts, kClassCount> used{};
    std::array<std::array<Counts, 2>, kClassCount> shed{};  // step 0 daily, 1 hourly
  };
  struct UnclassKey {
    std::string action_type;
    std::string session_event;
    auto operator<=>(const UnclassKey&) const = default;
  };
  struct Snapshot {
    WallTime at;
    std::string state;
    WallTime state_since;
    std::vector<std::string> shedding;
    BucketSet buckets;
    Window boot, day, hour;
    std::array<Counts, kRuleCount> by_rule{};
    std::map<UnclassKey, std::uint64_t> unclass;
    std::uint64_t unclass_other = 0;
    std::array<std::uint64_t, 4> refused_by{};
    std::uint64_t size_fallback = 0;
    std::optional<WallTime> last_shed_at;
    bool bursting = false;
    std::optional<ResetRecord> reset;
    std::optional<RestoredRecord> restored;
    PersistenceState persist;
    std::optional<WallTime> persisted_at;
  };


  std::pair<WallTime, MonoTime> ReadClocks();
  void RollLocked(WallTime now);
  void RefillLocked(WallTime now, MonoTime mono);
  // The index of the bucket that would refuse, or -1 to admit.
  int ProbeLocked(BudgetClass c, double bytes) const;
  void AdmitLocked(BudgetClass c, std::int64_t bytes, WallTime now, MonoTime mono);
  void EvaluateLocked(WallTime now, MonoTime mono);
  std::string StateRuleLocked(WallTime now, MonoTime mono) const;
  Snapshot TakeSnapshot();

  // Persistence (persistence.cc).
  void LoadState(WallTime now, MonoTime mono);
  void Restore(WallTime now, MonoTime mono, const StateFile& f);
  StateFile ToStateFile(const Snapshot& s) const;
  void WarnLimited(const Error& err);

  Allowance allowance_;
  std::string stamp_;
  clock::Clock* clock_;
  std::string state_path_;
  std::string boot_id_;
  WriteFileFn write_file_;

  std::mutex save_mu_;  // taken before mu_
  std::mutex warn_mu_;
  std::optional<MonoTime> last_warn_;

  std::mutex mu_;
  BucketSet buckets_;
  Window boot_, day_, hour_;
  std::array<Counts, kRuleCount> by_rule_{};
  std::map<UnclassKey, std::uint64_t> unclass_;
  std::uint64_t unclass_other_ = 0;
  std::array<std::uint64_t, 4> refused_by_{};
  std::uint64_t size_fallback_ = 0;
  std::optional<WallTime> last_shed_at_;
  MonoTime last_shed_mono_{};
  bool bursting_ = false;
  std::string state_;
  WallTime state_since_;
  std::optional<ResetRecord> reset_;
  std::optional<RestoredRecord> restored_;
  PersistenceState persist_;
  std::optional<WallTime> persisted_at_;

  friend class MeterTestPeer;
};

std::unique_ptr<Meter> NewMeter(std::string state_path, std::string stamp, clock::Clock* clock = nullptr);

// For an optional meter: an absent one meters nothing and reports the zero
// record; Save of an absent meter does nothing.
void Observe(Meter* m, const cloud::TovraEvent& e);
Health HealthOf(Meter* m);
HeartbeatBlock HeartbeatOf(Meter* m);
Status Save(Meter* m);

}  // namespace tovra::budget
