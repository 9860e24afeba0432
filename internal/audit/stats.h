// Statistics of the audit log for the health and status records, and the
// background loop that keeps a cached copy fresh so that no request path
// computes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace tovra::audit {

class DB;

struct Stats {
  bool computed = false;     // produced by a finished refresh
  int64_t total_entries = 0;  // the id span: equals the row count while no row was removed
  int64_t denied = 0;         // verdict deny, scope_denied or flag_denied
  int64_t high_risk = 0;      // risk_level high or critical
  std::string last_entry;     // timestamp of the newest row
  int64_t db_bytes = 0;       // the database file plus its "-wal" file
  std::chrono::system_clock::time_point computed_at{};
  std::chrono::nanoseconds duration{0};
  bool operator==(const Stats&) const = default;
};

// Computes the three counts and the newest timestamp now (not marked
// computed). Every part is attempted; a count that fails is logged ("audit:
// stats count %q failed: ...") and fails the whole computation, so a failure
// is never reported as a zero. Nothing is logged once ctx is cancelled.
Result<Stats> ComputeStatsContext(DB& db, const task::Context& ctx);
Result<Stats> ComputeStats(DB& db);

// The refresh loop's time: the clock that stamps and times each refresh, and
// the wait between refreshes (true when it lasted its full length, false when
// ctx ended it). Tests drive both; empty members are the system clock and
// task::SleepFor.
struct StatsRefreshTime {
  clock::Clock* clock = nullptr;
  std::function<bool(const task::Context& ctx, std::chrono::nanoseconds d)> sleep;
};

// Starts the refresh loop once per DB (an interval of 0 or below is 60 s):
// the first refresh runs at once, then one per interval. A refresh that fails
// keeps the last stored value. Stopped by the DB's Close; never restarts.
void StartStatsRefresh(DB& db, std::chrono::nanoseconds interval, StatsRefreshTime time = {});
// The last stored value; all zero before the first refresh. Never waits.
Stats CachedStats(DB& db);

// Bytes of the database file and its "-wal" file, each counted when it can be
// examined; 0 for a DB without a file path (read-only).
int64_t DBSizeBytes(const DB& db);

}  // namespace tovra::audit
