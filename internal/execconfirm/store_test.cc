#include "internal/execconfirm/store.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sqlite/stmt.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::execconfirm {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

Time T(std::string_view s) { return textfmt::ParseRFC3339(s).value(); }

ExecConfirmation Pending(std::string finding, std::string rule, Time created) {
  return ExecConfirmation{.finding_id = std::move(finding),
                          .rule_id = std::move(rule),
                          .created_at = created,
                          .window_until = created + 5s,
                          .expires_at = created + 24h};
}

struct Store {
  testutil::TempEnv env;
  std::shared_ptr<ExecConfirmStore> s;
  Store() {
    auto r = OpenExecConfirmStore(env.Path("data").string());
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    s = *r;
  }
  ~Store() { (void)s->Close(); }
};

std::string Raw(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string out;
  {
    sqlite::Stmt s(db, sql);
    while (s.Step().value_or(false)) {
      if (!out.empty()) out += "|";
      out += s.Text(0);
    }
  }
  sqlite3_close(db);
  return out;
}

TEST(ExecConfirmStore, InsertDuplicatesAndDefaults) {
  Store st;
  const Time t0 = T("2025-03-04T05:06:07.25Z");
  const int64_t id = st.s->Insert(Pending("f1", "r1", t0)).value();
  auto dup = st.s->Insert(Pending("f1", "r1", t0));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(Is(dup.error(), ErrExecConfirmDuplicate));
  EXPECT_EQ(dup.error().Text(), "exec confirm store: duplicate finding/rule");
  EXPECT_TRUE(st.s->Insert(Pending("f1", "r2", t0)).has_value());
  EXPECT_EQ(st.s->Insert(Pending("", "r", t0)).error().Text(),
            "exec confirm store: finding_id and rule_id are required");

  const ExecConfirmation got = st.s->Get(id).value();
  EXPECT_EQ(got.outcome, "pending");
  EXPECT_EQ(got.created_at, t0);
  EXPECT_EQ(Raw(st.s->Path(), "SELECT created_at || ' ' || kind FROM exec_confirmations WHERE id = 1"),
            "2025-03-04T05:06:07.250000000Z exec_confirm");
  EXPECT_TRUE(Is(st.s->Get(99).error(), kErrNoRows));
  EXPECT_EQ(st.s->RowCount().value(), 2);
}

TEST(ExecConfirmStore, NonUniqueConstraintFailureIsNotADuplicate) {
  Store st;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(st.s->Path().c_str(), &db), SQLITE_OK);
  ASSERT_TRUE(sqlite::Exec(db,
                          "CREATE TRIGGER refuse BEFORE INSERT ON exec_confirmations WHEN NEW.rule_id = 'x' "
                          "BEGIN SELECT RAISE(ABORT, 'constraint failed: refused'); END")
                  .has_value());
  sqlite3_close(db);
  auto r = st.s->Insert(Pending("f", "x", T("2025-01-01T00:00:00Z")));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(Is(r.error(), ErrExecConfirmDuplicate));
  EXPECT_THAT(r.error().Text(), HasSubstr("refused"));
}

TEST(ExecConfirmStore, SettleWritesItsSightingInTheSameTransaction) {
  Store st;
  const Time t0 = T("2025-03-04T05:06:07.25Z");
  const int64_t a = st.s->Insert(Pending("fa", "ra", t0)).value();
  const int64_t b = st.s->Insert(Pending("fb", "rb", t0)).value();

  EXPECT_EQ(st.s->Settle(a, ExecSettlement{.outcome = "pending"}).error().Text(),
            "exec confirm store: \"pending\" is not a settled outcome");
  ExecSettlement by_identity{.outcome = "exec-confirmed", .via = "identity", .exec_signing_id = "com.x",
                             .exec_platform_binary = true};
  EXPECT_TRUE(st.s->Settle(a, by_identity).value());
  EXPECT_FALSE(st.s->Settle(a, by_identity).value());
  EXPECT_TRUE(st.s->Settle(b, ExecSettlement{.outcome = "exec-cleared"}).value());
  EXPECT_FALSE(st.s->Settle(12345, by_identity).value());
  EXPECT_EQ(st.s->RowCountOfKind(kKindIdentitySighting).value(), 1);
  EXPECT_EQ(Raw(st.s->Path(),
                "SELECT finding_id || ' ' || rule_id || ' ' || expires_at || ' ' || outcome FROM exec_confirmations "
                "WHERE kind = 'identity_sighting'"),
            "sighting:1 ra 2025-03-18T05:06:07.250000000Z recorded");

  // A sighting that cannot be written takes the settlement back with it.
  const int64_t c = st.s->Insert(Pending("fc", "rc", t0)).value();
  ASSERT_TRUE(st.s->Insert(ExecConfirmation{.finding_id = "sighting:" + std::to_string(c),
                                            .rule_id = "rc",
                                            .created_at = t0,
                                            .window_until = t0,
                                            .expires_at = t0 + 1h})
                  .has_value());
  auto failed = st.s->Settle(c, by_identity);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), HasSubstr("identity sighting: insert: "));
  EXPECT_EQ(st.s->Get(c).value().outcome, "pending");

  auto counts = st.s->Counts(t0, 10).value();
  EXPECT_FALSE(counts.truncated);
  EXPECT_EQ(counts.value.at("ra"), (ExecConfirmCount{.confirmed = 1, .identity_match = 1}));
  EXPECT_EQ(counts.value.at("rb"), (ExecConfirmCount{.cleared = 1}));
  EXPECT_EQ(counts.value.at("rc"), (ExecConfirmCount{.pending = 2}));
  auto sightings = st.s->IdentitySightings(t0, 10).value();
  ASSERT_EQ(sightings.value.size(), 1u);
  EXPECT_EQ(sightings.value[0], (ExecIdentitySighting{.rule_id = "ra", .via = "identity", .signing_id = "com.x",
                                                      .platform_binary = true, .count = 1}));
}

TEST(ExecConfirmStore, ExpiryAndSweepAreExactToTheNanosecond) {
  Store st;
  const Time now = T("2025-03-04T05:06:07.5Z");
  auto at = [&](std::string f, Time window) {
    ExecConfirmation r = Pending(std::move(f), "r", now - 10s);
    r.window_until = window;
    r.expires_at = window + 1h;
    return st.s->Insert(r).value();
  };
  const int64_t equal = at("equal", now);
  const int64_t after = at("after", now + 1ns);
  const int64_t before = at("before", now - 1ns);
  EXPECT_EQ(st.s->ExpirePending(now, "no_exec_in_window").value(), 2);
  EXPECT_EQ(st.s->Get(equal).value().outcome, "unconfirmed");
  EXPECT_EQ(st.s->Get(equal).value().reason, "no_exec_in_window");
  EXPECT_EQ(st.s->Get(before).value().outcome, "unconfirmed");
  EXPECT_EQ(st.s->Get(after).value().outcome, "pending");

  // A row stored by another writer with a shorter fraction still expires by its time.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(st.s->Path().c_str(), &db), SQLITE_OK);
  ASSERT_TRUE(sqlite::Exec(db,
                          "INSERT INTO exec_confirmations (finding_id, rule_id, created_at, window_until, expires_at, "
                          "outcome) VALUES ('short', 'r', '2025-03-04T05:06:07Z', '2025-03-04T05:06:07.5Z', "
                          "'2025-03-04T06:06:07.5Z', 'pending')")
                  .has_value());
  sqlite3_close(db);
  EXPECT_EQ(st.s->ExpirePending(now, "no_exec_in_window").value(), 1);

  EXPECT_EQ(st.s->Sweep(now + 1h).value(), 3);  // expires_at == now + 1h for equal and short; before's is earlier
  EXPECT_EQ(st.s->RowCount().value(), 1);
  EXPECT_EQ(st.s->Get(after).value().finding_id, "after");
}

TEST(ExecConfirmStore, ScriptReadsValidateAndCount) {
  Store st;
  const Time t0 = T("2025-03-04T05:06:07Z");
  ScriptRead base{.hook_anchor = "anchor-1", .created_at = t0, .expires_at = t0 + 24h, .reason = "script_file",
                  .dev = ~uint64_t{0}, .ino = 42, .rule_ids = {"r1", "r2"}, .applied = true,
                  .dropped = {{"parse_failed", 2}}};
  struct Bad {
    std::string name;
    std::function<void(ScriptRead&)> change;
    std::string want;
  };
  const std::vector<Bad> bad = {
      {"blank reason", [](ScriptRead& r) { r.reason = "a b"; }, "exec confirm store: reason \"a b\" is not a bare word"},
      {"slash reason", [](ScriptRead& r) { r.reason = "a/b"; }, "exec confirm store: reason \"a/b\" is not a bare word"},
      {"comma rule", [](ScriptRead& r) { r.rule_ids = {"a,b"}; }, "exec confirm store: rule id \"a,b\" is not a bare id"},
      {"no anchor", [](ScriptRead& r) { r.hook_anchor.clear(); },
       "exec confirm store: script read needs hook_anchor and reason"},
      {"unknown class", [](ScriptRead& r) { r.dropped = {{"other", 1}}; },
       "exec confirm store: body-drop class \"other\" has no column"},
      {"negative", [](ScriptRead& r) { r.dropped = {{"body_dyn", -1}}; },
       "exec confirm store: body-drop class \"body_dyn\" count -1 is negative"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    ScriptRead r = base;
    c.change(r);
    auto got = st.s->InsertScriptRead(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  const int64_t id = st.s->InsertScriptRead(base).value();
  EXPECT_TRUE(Is(st.s->InsertScriptRead(base).error(), ErrExecConfirmDuplicate));
  ScriptRead back = st.s->GetScriptRead(id).value();
  EXPECT_EQ(back.dev, ~uint64_t{0});
  EXPECT_EQ(back.rule_ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(back.dropped, (std::map<std::string, int64_t>{
                              {"body_dyn", 0}, {"parse_capped", 0}, {"parse_failed", 2}, {"parse_opaque", 0}}));
  EXPECT_EQ(Raw(st.s->Path(), "SELECT script_drop_parse_capped || script_drop_parse_failed || script_drop_parse_opaque "
                              "|| script_drop_body_dyn FROM exec_confirmations"),
            "0200");
  EXPECT_TRUE(st.s->UpdateScriptReadEffect("anchor-1", ScriptReadEffect{.rule_ids = {}, .withheld = "w"}).value());
  EXPECT_FALSE(st.s->UpdateScriptReadEffect("nobody", ScriptReadEffect{}).value());
  const int64_t other = st.s->Insert(Pending("f", "r", t0)).value();
  EXPECT_EQ(st.s->GetScriptRead(other).error().Text(), "row 2 is kind \"exec_confirm\", not script_read");

  ScriptRead second = base;
  second.hook_anchor = "anchor-2";
  second.memo = true;
  second.session_written = "yes";
  ASSERT_TRUE(st.s->InsertScriptRead(second).has_value());
  auto counts = st.s->ScriptReadCounts(t0, 10).value();
  EXPECT_EQ(counts.value.rows, 2);
  EXPECT_EQ(counts.value.memo_hits, 1);
  EXPECT_EQ(counts.value.session_written_unresolved, 1);
  EXPECT_EQ(counts.value.by_session_written.at("yes"), 1);
  EXPECT_EQ(counts.value.body_hits, 1);
  EXPECT_EQ(counts.value.by_withheld.at("w"), 1);
  EXPECT_EQ(counts.value.by_rule.at("r1"), (ScriptReadRuleCount{.hits = 1, .applied = 1}));
  EXPECT_EQ(counts.value.by_body_drop.at("parse_failed"), 2);
  EXPECT_FALSE(counts.value.body_drop_unavailable);
}

TEST(ExecConfirmStore, ReportsTakeTheNewestRowsAndSayWhenCut) {
  Store st;
  const Time t0 = T("2025-03-04T05:06:07Z");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(st.s->Insert(Pending("f" + std::to_string(i), "r" + std::to_string(i), t0 + i * 1s)).has_value());
  auto three = st.s->Counts(t0, 3).value();
  EXPECT_TRUE(three.truncated);
  EXPECT_EQ(three.value.size(), 3u);
  EXPECT_TRUE(three.value.contains("r4") && three.value.contains("r2") && !three.value.contains("r1"));
  EXPECT_FALSE(st.s->Counts(t0 + 2s, 3).value().truncated);
  EXPECT_EQ(st.s->Counts(t0, 0).error().Text(), "exec confirm store: limit must be positive");

  // Same nanosecond: the newer id comes first.
  const Time same = t0 + 1h;
  ASSERT_TRUE(st.s->Insert(Pending("s1", "same-old", same)).has_value());
  ASSERT_TRUE(st.s->Insert(Pending("s2", "same-new", same)).has_value());
  auto one = st.s->Counts(same, 1).value();
  EXPECT_TRUE(one.truncated);
  EXPECT_TRUE(one.value.contains("same-new"));
}

TEST(ExecConfirmStore, OlderFileGainsTheMissingColumnsInTableOrder) {
  testutil::TempEnv env;
  std::filesystem::create_directories(env.Path("data"));
  const std::string path = env.Path("data/exec-confirm.db").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(sqlite::Exec(db,
                            "CREATE TABLE exec_confirmations (id INTEGER PRIMARY KEY AUTOINCREMENT, finding_id TEXT NOT "
                            "NULL, rule_id TEXT NOT NULL, pack_serial INTEGER NOT NULL DEFAULT 0, pack_digest TEXT NOT "
                            "NULL DEFAULT '', session_uuid TEXT NOT NULL DEFAULT '', hook_pid INTEGER NOT NULL DEFAULT "
                            "0, hook_pid_version INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, window_until TEXT "
                            "NOT NULL, expires_at TEXT NOT NULL, outcome TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '', "
                            "exec_pid INTEGER NOT NULL DEFAULT 0, exec_pid_version INTEGER NOT NULL DEFAULT 0, "
                            "ancestry_depth INTEGER NOT NULL DEFAULT 0, argv_sha256 TEXT NOT NULL DEFAULT '', "
                            "argv_masked TEXT NOT NULL DEFAULT '', UNIQUE(finding_id, rule_id));"
                            "INSERT INTO exec_confirmations (finding_id, rule_id, created_at, window_until, expires_at, "
                            "outcome) VALUES ('old', 'r', '2025-01-01T00:00:00.000000000Z', "
                            "'2025-01-01T00:00:00.000000000Z', '2025-01-02T00:00:00.000000000Z', 'pending')")
                    .has_value());
    sqlite3_close(db);
  }
  {
    // Read-only first: the old file is read as it is.
    auto ro = OpenExecConfirmStoreReadOnly(env.Path("data").string()).value();
    auto c = ro->ScriptReadCounts(T("2024-01-01T00:00:00Z"), 5);
    EXPECT_FALSE(c.has_value());  // no kind column yet: the query fails, and says so
    EXPECT_TRUE(Is(ro->Insert(Pending("a", "b", T("2025-01-01T00:00:00Z"))).error(), kErrReadOnly));
    ASSERT_TRUE(ro->Close().has_value());
  }
  auto s = OpenExecConfirmStore(env.Path("data").string()).value();
  EXPECT_EQ(Raw(path, "SELECT name FROM pragma_table_info('exec_confirmations') WHERE cid >= 18 LIMIT 2"),
            "via|exec_signing_id");
  EXPECT_EQ(Raw(path, "SELECT COUNT(*) FROM pragma_table_info('exec_confirmations')"), "43");
  EXPECT_EQ(Raw(path, "SELECT name FROM sqlite_master WHERE name = 'idx_exec_confirm_kind'"), "idx_exec_confirm_kind");
  EXPECT_EQ(s->RowCountOfKind(kKindExecConfirm).value(), 1);
  auto again = OpenExecConfirmStore(env.Path("data").string()).value();
  EXPECT_EQ(again.get(), s.get());
  ASSERT_TRUE(again->Close().has_value());
  ASSERT_TRUE(s->Close().has_value());
}

TEST(ExecConfirmStore, ReadOnlyOpenerNeedsTheFileAndCreatesNothing) {
  testutil::TempEnv env;
  auto r = OpenExecConfirmStoreReadOnly(env.Path("empty").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("exec confirm store not found at " +
                                                      env.Path("empty/exec-confirm.db").string()));
  EXPECT_FALSE(std::filesystem::exists(env.Path("empty")));
}

TEST(ExecConfirmStore, LinksAtTheStoreNamesAreRefused) {
  namespace fs = std::filesystem;
  for (const char* name : {"exec-confirm.db", "exec-confirm.db-wal", "exec-confirm.db-shm", "exec-confirm.db-journal"}) {
    SCOPED_TRACE(name);
    testutil::TempEnv env;
    const fs::path data = env.Path("data");
    fs::create_directories(data);
    testutil::WriteFile(env.Path("outside"), "someone else's");
    ::chmod(env.Path("outside").c_str(), 0644);
    fs::create_symlink(env.Path("outside"), data / name);
    auto r = OpenExecConfirmStore(data.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "exec confirm store: safeopen: leaf is a symlink: " + (data / name).string());
    EXPECT_EQ(testutil::ReadFile(env.Path("outside")), "someone else's");
    EXPECT_EQ(fs::status(env.Path("outside")).permissions(), fs::perms(0644));
    EXPECT_TRUE(fs::is_symlink(data / name));
  }
}

// The first open creates the folder; the store is still the one of the real
// file, whichever spelling comes first.
TEST(ExecConfirmStore, OneStorePerFileWhenTheFirstOpenMakesTheFolder) {
  namespace fs = std::filesystem;
  testutil::TempEnv env;
  fs::create_directories(env.Path("real"));
  fs::create_directory_symlink(env.Path("real"), env.Path("link"));
  auto through_link = OpenExecConfirmStore(env.Path("link/new").string());
  ASSERT_TRUE(through_link.has_value()) << through_link.error().Text();
  auto direct = OpenExecConfirmStore(env.Path("real/new").string());
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();
  EXPECT_EQ(through_link->get(), direct->get());
  EXPECT_EQ((*direct)->Path(), (fs::canonical(env.Path("real/new")) / kFileName).string());
  ASSERT_TRUE((*direct)->Close().has_value());
  ASSERT_TRUE((*through_link)->Insert(Pending("f", "r", T("2025-03-04T05:06:07Z"))).has_value());
  ASSERT_TRUE((*through_link)->Close().has_value());
}

}  // namespace
}  // namespace tovra::execconfirm
