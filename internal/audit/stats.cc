#include "internal/audit/stats.h"

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/audit/db.h"
#include "internal/audit/done_signal.h"
#include "internal/log/log.h"
#include "internal/sqlite/interrupt.h"
#include "internal/sqlite/stmt.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"

namespace tovra::audit {
namespace {

struct NamedCount {
  std::string_view name;
  std::string_view sql;
  int64_t Stats::*field;
};

const std::array<NamedCount, 3>& StatsCounts() {
  static const std::array<NamedCount, 3> counts = {{
      {"total_entries",
       "SELECT COALESCE((SELECT MAX(id) FROM audit_log) - (SELECT MIN(id) FROM audit_log) + 1, 0)",
       &Stats::total_entries},
      {"denied", "SELECT COUNT(*) FROM audit_log WHERE verdict IN ('deny', 'scope_denied', 'flag_denied')",
       &Stats::denied},
      {"high_risk", "SELECT COUNT(*) FROM audit_log WHERE risk_level IN ('high', 'critical')", &Stats::high_risk},
  }};
  return counts;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

struct StatsState {
  std::mutex mu;
  Stats stats;
  bool started = false;  // the one-time latch: set by the first start or by the stop
  std::optional<task::Context> cancel;
  std::shared_ptr<DoneSignal> done;
  std::jthread loop;  // joined when the DB goes away (its stop also ends the loop)
};

constexpr std::chrono::seconds kStopWait{10};
constexpr std::chrono::seconds kSlowRefresh{10};

void RefreshStats(DB& db, StatsState& st, const task::Context& ctx, clock::Clock& clk) {
  const clock::Time start = clk.Now();
  auto s = ComputeStatsContext(db, ctx);
  if (ctx.Done() || !s) return;
  const clock::Time end = clk.Now();
  s->computed = true;
  s->computed_at = end.wall;
  s->duration = end.mono - start.mono;
  if (s->duration > kSlowRefresh) {
    log::Warn(
        "audit: stats refresh took {} over {} rows ({:.1f} MB). This runs in the background, but nothing prunes "
        "audit_log and any code path that computes stats synchronously would now exceed the watchdog's probe "
        "timeout.",
        textfmt::FormatDuration(std::chrono::round<std::chrono::milliseconds>(s->duration)), s->total_entries,
        static_cast<double>(s->db_bytes) / 1048576.0);
  }
  std::lock_guard lock(st.mu);
  st.stats = *s;
}

void StopStatsRefresh(StatsState& st) {
  std::optional<task::Context> cancel;
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard lock(st.mu);
    st.started = true;  // no loop can start afterwards
    cancel = std::exchange(st.cancel, std::nullopt);
    done = st.done;
  }
  if (!cancel) return;
  cancel->Cancel();  // a query in flight is interrupted
  if (!done->WaitFor(kStopWait)) {
    log::Warn("audit: stats refresh did not stop within {} of cancellation; continuing shutdown", "10s");
  }
}

}  // namespace

Result<Stats> ComputeStatsContext(DB& db, const task::Context& ctx) {
  db.Flush();
  Stats s;
  auto lease = db.pool().Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "audit: stats"));
  sqlite::InterruptOnDone interrupt(lease->get(), ctx);
  std::optional<Error> first_err;
  for (const NamedCount& c : StatsCounts()) {
    sqlite::Stmt q(lease->get(), c.sql);
    auto row = q.Step();
    if (!row) {
      if (!ctx.Done()) {
        log::Warn("audit: stats count {} failed: {} — it is being reported as 0", textfmt::QuoteText(c.name),
                  row.error().Text());
      }
      if (!first_err) first_err = WrapAs(row.error(), fmt::format("audit: stats count {} failed: {}",
                                                                 textfmt::QuoteText(c.name), row.error().Text()));
      continue;
    }
    s.*c.field = *row ? q.Int(0) : 0;
  }
  {
    sqlite::Stmt q(lease->get(), "SELECT timestamp FROM audit_log WHERE id = (SELECT MAX(id) FROM audit_log)");
    auto row = q.Step();
    if (!row) {
      if (!ctx.Done()) {
        log::Warn("audit: stats last-entry timestamp failed: {} — it is being reported as empty", row.error().Text());
      }
      if (!first_err) first_err = Wrap(row.error(), "audit: stats last-entry timestamp failed");
    } else if (*row) {
      s.last_entry = q.Text(0);
    }
  }
  if (ctx.Done()) return Fail(*ctx.Err());
  if (first_err) return Fail(*first_err);
  s.db_bytes = DBSizeBytes(db);
  return s;
}

Result<Stats> ComputeStats(DB& db) { return ComputeStatsContext(db, task::Background()); }

void StartStatsRefresh(DB& db, std::chrono::nanoseconds interval, StatsRefreshTime time) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(60);
  clock::Clock* clk = time.clock != nullptr ? time.clock : &clock::System();
  auto sleep = time.sleep ? std::move(time.sleep) : [](const task::Context& c, std::chrono::nanoseconds d) {
    return task::SleepFor(c, d).has_value();
  };
  auto st = db.Attachment<StatsState>();
  std::lock_guard lock(st->mu);
  if (st->started) return;
  st->started = true;
  task::Context ctx = task::WithCancel(task::Background());
  st->cancel = ctx;
  db.AddCloseStep([st] { StopStatsRefresh(*st); });
  auto done = std::make_shared<DoneSignal>();
  st->done = done;
  DB* dbp = &db;
  StatsState* raw = st.get();  // the thread is a member of the state: no cycle
  st->loop = std::jthread([raw, ctx, interval, dbp, done, clk, sleep = std::move(sleep)](std::stop_token stop) {
    const task::Context loop_ctx = task::WithStopToken(ctx, stop);
    while (!loop_ctx.Done()) {
      RefreshStats(*dbp, *raw, loop_ctx, *clk);
      if (!sleep(loop_ctx, interval) || loop_ctx.Done()) break;
    }
    done->Signal();
  });
}

Stats CachedStats(DB& db) {
  auto st = db.Attachment<StatsState>();
  std::lock_guard lock(st->mu);
  return st->stats;
}

int64_t DBSizeBytes(const DB& db) {
  if (db.path().empty()) return 0;
  return FileSize(db.path()) + FileSize(db.path() + "-wal");
}

}  // namespace tovra::audit
