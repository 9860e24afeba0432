#include "internal/audit/stats.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/clock/clock.h"
#include "internal/sqlite/stmt.h"
#include "internal/task/context.h"
#include "internal/testutil/temp_env.h"

namespace tovra::audit {
namespace {

namespace fs = std::filesystem;

Entry Verdict(std::string verdict, std::optional<std::string> risk, std::string ts) {
  Entry e;
  e.timestamp = std::move(ts);
  e.server_name = "mcp";
  e.direction = "request";
  e.method = "tools/call";
  e.verdict = std::move(verdict);
  e.risk_level = std::move(risk);
  return e;
}

void Put(DB& db, const Entry& e) {
  ASSERT_TRUE(db.InsertAtomic([e](std::string_view) -> Result<Entry> { return e; }));
}

// The refresh loop's wait between refreshes, ended only by Tick or the loop's
// stop: every refresh after the first is one the test asked for.
class ManualTicks {
 public:
  StatsRefreshTime Time(clock::Clock& clk) {
    return {&clk, [this](const task::Context& ctx, std::chrono::nanoseconds) { return Wait(ctx); }};
  }
  // True once the loop has begun its n-th wait (so n refreshes have ended).
  bool AwaitWaits(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waits_ >= n; });
  }
  // Ends the wait under way (or the next one): one more refresh.
  void Tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }

 private:
  bool Wait(const task::Context& ctx) {
    std::unique_lock lock(mu_);
    const int mine = waits_++;
    cv_.notify_all();
    return cv_.wait(lock, ctx.stop_token(), [&] { return ticks_ > mine; });
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  int waits_ = 0;
  int ticks_ = 0;
};

TEST(AuditStats, CountsAndNewestEntry) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  auto empty = ComputeStats(**db);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(empty->total_entries, 0);
  EXPECT_EQ(empty->last_entry, "");
  EXPECT_FALSE(empty->computed);

  Put(**db, Verdict("deny", "high", "2025-01-01T00:00:01Z"));
  Put(**db, Verdict("scope_denied", std::nullopt, "2025-01-01T00:00:02Z"));
  Put(**db, Verdict("flag_denied", "critical", "2025-01-01T00:00:03Z"));
  Put(**db, Verdict("allow", "low", "2025-01-01T00:00:04Z"));
  Put(**db, Verdict("denied", "High", "2025-01-01T00:00:05.5Z"));  // neither word matches
  auto s = ComputeStats(**db);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->total_entries, 5);
  EXPECT_EQ(s->denied, 3);
  EXPECT_EQ(s->high_risk, 2);
  EXPECT_EQ(s->last_entry, "2025-01-01T00:00:05.5Z");
  const fs::path file = env.Path("data/tovra.db");
  int64_t want_bytes = static_cast<int64_t>(fs::file_size(file));
  if (fs::exists(file.string() + "-wal")) want_bytes += static_cast<int64_t>(fs::file_size(file.string() + "-wal"));
  EXPECT_EQ(s->db_bytes, want_bytes);
  EXPECT_GT(s->db_bytes, 0);
  (void)(*db)->Close();

  auto ro = OpenReadOnly(file.string());
  ASSERT_TRUE(ro.has_value());
  EXPECT_EQ(DBSizeBytes(**ro), 0);
  auto ros = ComputeStats(**ro);
  ASSERT_TRUE(ros.has_value());
  EXPECT_EQ(ros->total_entries, 5);
  (void)(*ro)->Close();
}

TEST(AuditStats, RefreshLoopCachesAndStopsWithClose) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(CachedStats(**db), Stats{});
  Put(**db, Verdict("deny", "high", "2025-01-01T00:00:01Z"));
  StartStatsRefresh(**db, std::chrono::milliseconds(20));
  StartStatsRefresh(**db, std::chrono::milliseconds(20));  // once per DB
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!CachedStats(**db).computed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Stats s = CachedStats(**db);
  ASSERT_TRUE(s.computed);
  EXPECT_EQ(s.total_entries, 1);
  EXPECT_EQ(s.denied, 1);
  EXPECT_NE(s.computed_at, std::chrono::system_clock::time_point{});
  // A later row shows up at a later refresh.
  Put(**db, Verdict("allow", std::nullopt, "2025-01-01T00:00:02Z"));
  while (CachedStats(**db).total_entries < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(CachedStats(**db).total_entries, 2);
  ASSERT_TRUE((*db)->Close());
  const Stats after = CachedStats(**db);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(CachedStats(**db), after);  // the loop has ended
  StartStatsRefresh(**db, std::chrono::milliseconds(20));  // never restarts
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(CachedStats(**db), after);
}

TEST(AuditStats, FailedRefreshKeepsTheLastValue) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  Put(**db, Verdict("deny", "high", "2025-01-01T00:00:01Z"));
  const auto start = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + std::chrono::hours(9);
  clock::Fake clk(start);
  ManualTicks ticks;
  StartStatsRefresh(**db, std::chrono::milliseconds(20), ticks.Time(clk));
  ASSERT_TRUE(ticks.AwaitWaits(1));  // the first refresh has ended
  const Stats good = CachedStats(**db);
  ASSERT_TRUE(good.computed);
  EXPECT_EQ(good.total_entries, 1);
  EXPECT_EQ(good.computed_at, start);  // stamped by the loop's clock
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(env.Path("data/tovra.db").c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(c, 5000);
    ASSERT_TRUE(sqlite::Exec(c, "ALTER TABLE audit_log RENAME TO aside"));
    sqlite3_close_v2(c);
  }
  auto direct = ComputeStats(**db);
  ASSERT_FALSE(direct.has_value());
  EXPECT_THAT(direct.error().Text(), ::testing::StartsWith("audit: stats count \"total_entries\" failed: "));
  clk.Advance(std::chrono::milliseconds(20));
  ticks.Tick();
  ASSERT_TRUE(ticks.AwaitWaits(2));  // the refresh on the renamed table has ended
  EXPECT_EQ(CachedStats(**db), good);  // never replaced by zeros
  (void)(*db)->Close();
}

}  // namespace
}  // namespace tovra::audit
