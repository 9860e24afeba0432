#include "internal/audit/queries.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/audit/stats.h"
#include "internal/sqlite/stmt.h"
#include "internal/testutil/temp_env.h"

namespace tovra::audit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Entry At(std::string ts, std::string tool = "Bash", std::string verdict = "allow") {
  Entry e;
  e.timestamp = std::move(ts);
  e.server_name = "mcp";
  e.direction = "request";
  e.method = "tools/call";
  e.tool_name = std::move(tool);
  e.verdict = std::move(verdict);
  e.session_id = "s1";
  e.process_pid = 10;
  return e;
}

std::vector<int64_t> Ids(const std::vector<Entry>& rows) {
  std::vector<int64_t> ids;
  for (const Entry& e : rows) ids.push_back(e.id);
  return ids;
}

// Seven rows whose texts do not sort as their times. Time order:
// 6 (04.9), 1 (05), 4 (05.123456789), 3 (05.25), 2 (05.5), 5 (05.55), 7 (06).
struct MixedWidths {
  testutil::TempEnv env;
  std::shared_ptr<DB> db;
  MixedWidths() {
    auto opened = OpenDB(env.Path("data").string());
    EXPECT_TRUE(opened.has_value());
    db = *opened;
    for (const char* ts : {"2025-01-01T00:00:05Z", "2025-01-01T00:00:05.5Z", "2025-01-01T00:00:05.25Z",
                           "2025-01-01T00:00:05.123456789Z", "2025-01-01T00:00:05.55Z", "2025-01-01T00:00:04.9Z",
                           "2025-01-01T00:00:06Z"}) {
      Entry e = At(ts);
      EXPECT_TRUE(db->InsertAtomic([e](std::string_view) -> Result<Entry> { return e; }));
    }
  }
  ~MixedWidths() { (void)db->Close(); }
};

TEST(AuditRange, BoundsAreExactWhateverTheFractionWidth) {
  MixedWidths m;
  struct Case {
    std::string since, until;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"", "", {1, 2, 3, 4, 5, 6, 7}},
      {"2025-01-01T00:00:05.5Z", "", {2, 5, 7}},
      {"2025-01-01T00:00:05.500Z", "", {2, 5, 7}},
      {"2025-01-01T01:00:05.5+01:00", "", {2, 5, 7}},
      {"", "2025-01-01T00:00:05.250Z", {1, 3, 4, 6}},
      {"2025-01-01T00:00:05Z", "2025-01-01T00:00:05.5Z", {1, 2, 3, 4}},
      {"2025-01-01T00:00:05.123456789Z", "2025-01-01T00:00:05.123456789Z", {4}},
      {"2025-01-01T00:00:05.12345679Z", "2025-01-01T00:00:05.2Z", {}},
      {"2025-01-01T00:00:06.000000001Z", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since + " .. " + c.until);
    auto rows = GetRange(*m.db, RangeOpts{.since = c.since, .until = c.until});
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    EXPECT_EQ(Ids(*rows), c.want);
  }
}

TEST(AuditRange, StreamIsNewestFirstByTimeAndStopsEarly) {
  MixedWidths m;
  std::vector<int64_t> seen;
  StreamOutcome all = StreamRangeNewest(*m.db, {}, [&](const Entry& e) -> Result<bool> {
    seen.push_back(e.id);
    return true;
  });
  ASSERT_TRUE(all.status) << all.status.error().Text();
  EXPECT_EQ(all.count, 7);
  EXPECT_THAT(seen, ElementsAre(7, 5, 2, 3, 4, 1, 6));

  seen.clear();
  StreamOutcome one = StreamRangeNewest(*m.db, RangeOpts{.until = "2025-01-01T00:00:05.3Z"},
                                        [&](const Entry& e) -> Result<bool> {
                                          seen.push_back(e.id);
                                          return false;
                                        });
  EXPECT_TRUE(one.status);
  EXPECT_EQ(one.count, 1);
  EXPECT_THAT(seen, ElementsAre(3));

  StreamOutcome failed =
      StreamRangeNewest(*m.db, {}, [](const Entry&) -> Result<bool> { return Fail(Error("visitor says no")); });
  EXPECT_EQ(failed.count, 1);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().Text(), "visitor says no");
}

TEST(AuditRange, OtherFiltersAndTheirOrder) {
  MixedWidths m;
  Entry e = At("2025-01-01T00:00:07Z", "Read_file", "deny");
  e.server_name = "other";
  ASSERT_TRUE(m.db->InsertAtomic([e](std::string_view) -> Result<Entry> { return e; }));
  auto rows = GetRange(*m.db, RangeOpts{.server_name = "other", .tool_name = "ead_f", .verdict = "deny"});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(Ids(*rows), std::vector<int64_t>{8});
  rows = GetRange(*m.db, RangeOpts{.tool_name = "BASH"});  // LIKE ignores ASCII case
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 7u);
}

TEST(AuditRange, OnlyConditionsOfTheRangeBuilderPass) {
  struct Case {
    std::string where;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {RangeWhere({}).where, ""},
      {RangeWhere({.since = "2025-01-01T00:00:00Z", .until = "x", .server_name = "s", .tool_name = "t",
                   .verdict = "v"})
           .where,
       ""},
      {"1=1 AND timestamp >= ?", ""},
      {"1=1 AND verdict = ? AND timestamp >= ?",
       R"(audit: WHERE clause "1=1 AND verdict = ? AND timestamp >= ?" carries text outside the range fragments: " AND timestamp >= ?")"},
      {"verdict = ?", R"(audit: WHERE clause "verdict = ?" does not start with "1=1")"},
      {"1=1 OR 1=1", R"(audit: WHERE clause "1=1 OR 1=1" carries text outside the range fragments: " OR 1=1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Status st = CheckRangeWhere(c.where);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(GetRangeSQL(c.where).has_value());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
      EXPECT_FALSE(GetRangeSQL(c.where).has_value());
    }
  }
  RangeWhereClause none = RangeWhere({});
  EXPECT_EQ(none.where, "1=1");
  EXPECT_THAT(none.args, IsEmpty());
}

TEST(AuditQuery, PagesFiltersAndTotals) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  for (int i = 1; i <= 60; ++i) {
    Entry e = At("2025-01-01T00:00:00Z", i % 2 == 0 ? "mcp__fs__read" : "Bash", i % 3 == 0 ? "deny" : "allow");
    e.agent_name = i <= 10 ? "claude" : "codex";
    e.process_pid = i % 5;
    ASSERT_TRUE((*db)->InsertAtomic([e](std::string_view) -> Result<Entry> { return e; }));
  }
  struct Case {
    std::string name;
    QueryOpts opts;
    size_t rows;
    int64_t total;
    int64_t first_id;
  };
  const std::vector<Case> cases = {
      {"default page of 50", {}, 50, 60, 60},
      {"limit above the cap", {.limit = 10000}, 60, 60, 60},
      {"offset", {.limit = 5, .offset = 10}, 5, 60, 50},
      {"verdict", {.verdict = "deny"}, 20, 20, 60},
      {"tool anywhere, any case", {.tool_name = "FS__"}, 30, 30, 60},
      {"underscore is a wildcard", {.tool_name = "B_sh"}, 30, 30, 59},
      {"agent", {.agent_name = "claude"}, 10, 10, 10},
      {"pid", {.process_pid = 1}, 12, 12, 56},
      {"pid 0 is no filter", {.limit = 100, .process_pid = 0}, 60, 60, 60},
      {"negative pid is no filter", {.limit = 100, .process_pid = -3}, 60, 60, 60},
      {"no match", {.session_id = "nope"}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = Query(**db, c.opts);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    EXPECT_EQ(page->rows.size(), c.rows);
    EXPECT_EQ(page->total, c.total);
    if (!page->rows.empty()) {
      EXPECT_EQ(page->rows.front().id, c.first_id);
      EXPECT_GT(page->rows.front().id, page->rows.back().id);  // newest first
    }
  }
  (void)(*db)->Close();
}

TEST(AuditQuery, HistoricalSessionsByTimeNotByText) {
  MixedWidths m;
  Entry other = At("2025-01-01T00:00:05.9Z");
  other.session_id = "s2";
  Entry no_pid = At("2025-01-01T00:00:09Z");
  no_pid.session_id = "s3";
  no_pid.process_pid.reset();
  for (const Entry& e : {other, no_pid}) {
    ASSERT_TRUE(m.db->InsertAtomic([e](std::string_view) -> Result<Entry> { return e; }));
  }
  auto sessions = HistoricalSessions(*m.db, 0);
  ASSERT_TRUE(sessions.has_value()) << sessions.error().Text();
  EXPECT_THAT(*sessions,
              ElementsAre(HistoricalSession{"s1", 10, 7, "2025-01-01T00:00:04.9Z", "2025-01-01T00:00:06Z"},
                          HistoricalSession{"s2", 10, 1, "2025-01-01T00:00:05.9Z", "2025-01-01T00:00:05.9Z"}));
  auto one = HistoricalSessions(*m.db, 1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].session_id, "s1");
}

TEST(AuditQuery, PlainReads) {
  MixedWidths m;
  auto last = GetLast(*m.db, 3);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(Ids(*last), (std::vector<int64_t>{5, 6, 7}));
  EXPECT_THAT(*GetLast(*m.db, 0), IsEmpty());
  EXPECT_EQ(GetLast(*m.db, -1)->size(), 7u);  // SQLite: a negative limit is no limit
  EXPECT_EQ(Ids(*GetAfterID(*m.db, 2, 2)), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(GetAll(*m.db)->size(), 7u);
  EXPECT_EQ(*Count(*m.db), 7);
  EXPECT_EQ(*IDSpanCount(*m.db), 7);
  auto row = GetByID(*m.db, 4);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->timestamp, "2025-01-01T00:00:05.123456789Z");
  EXPECT_EQ(row->tool_name, "Bash");
  auto missing = GetByID(*m.db, 99);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kErrNoRows));
  EXPECT_EQ(DBPath(*m.db), (m.env.root() / "data/tovra.db").string());
}

// A read that fails says so; it never looks like an empty log.
TEST(AuditQuery, FailedReadsReturnErrors) {
  MixedWidths m;
  m.db->Flush();
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2((m.env.root() / "data/tovra.db").c_str(), &c, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(c, 5000);
    ASSERT_TRUE(sqlite::Exec(c, "DROP TABLE audit_log"));
    sqlite3_close_v2(c);
  }
  EXPECT_FALSE(Query(*m.db, {}).has_value());
  EXPECT_FALSE(HistoricalSessions(*m.db, 0).has_value());
  EXPECT_FALSE(GetRange(*m.db, {}).has_value());
  EXPECT_FALSE(StreamRangeNewest(*m.db, {}, [](const Entry&) -> Result<bool> { return true; }).status);
  EXPECT_FALSE(GetAll(*m.db).has_value());
  EXPECT_FALSE(GetLast(*m.db, 5).has_value());
  EXPECT_FALSE(Count(*m.db).has_value());
  EXPECT_FALSE(IDSpanCount(*m.db).has_value());
  EXPECT_FALSE(ComputeStats(*m.db).has_value());
}

}  // namespace
}  // namespace tovra::audit
