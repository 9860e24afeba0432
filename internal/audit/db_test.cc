#include "internal/audit/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/schema.h"
#include "internal/sqlite/error.h"
#include "internal/sqlite/stmt.h"
#include "internal/testutil/temp_env.h"

namespace tovra::audit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Entry Row(std::string method) {
  Entry e;
  e.timestamp = "2025-01-31T23:59:59Z";
  e.server_name = "test";
  e.direction = "event";
  e.method = std::move(method);
  e.verdict = "observed";
  return e;
}

RowBuilder Fixed(Entry e) {
  return [e](std::string_view) -> Result<Entry> { return e; };
}

// Runs SQL on its own connection, outside any DB handle.
std::vector<std::vector<std::string>> Query(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  std::vector<std::vector<std::string>> rows;
  {
    sqlite::Stmt s(db, sql);
    for (;;) {
      auto r = s.Step();
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text()) << " in " << sql;
      if (!r || !*r) break;
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s.raw()); ++i) row.push_back(s.IsNull(i) ? "NULL" : s.Text(i));
      rows.push_back(std::move(row));
    }
  }
  sqlite3_close_v2(db);
  return rows;
}

std::vector<fs::path> Quarantined(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("tovra.db.corrupt-") && !name.ends_with("-wal") && !name.ends_with("-shm") &&
        name != "tovra.db.corrupt-pending") {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DBSchema, FreshFileHasExactlyThePartsTablesColumnsAndIndexes) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("data").string());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const fs::path file = env.Path("data/tovra.db");

  // audit_log columns: name, declared type, NOT NULL, default, primary key.
  const std::vector<std::vector<std::string>> want_cols = {
      {"id", "INTEGER", "0", "NULL", "1"},         {"timestamp", "TEXT", "1", "NULL", "0"},
      {"server_name", "TEXT", "1", "NULL", "0"},   {"direction", "TEXT", "1", "NULL", "0"},
      {"method", "TEXT", "1", "NULL", "0"},        {"message_id", "TEXT", "0", "NULL", "0"},
      {"tool_name", "TEXT", "0", "NULL", "0"},     {"arguments_json", "TEXT", "0", "NULL", "0"},
      {"response_json", "TEXT", "0", "NULL", "0"}, {"verdict", "TEXT", "1", "NULL", "0"},
      {"risk_score", "INTEGER", "0", "NULL", "0"}, {"risk_level", "TEXT", "0", "NULL", "0"},
      {"policy_hash", "TEXT", "1", "''", "0"},     {"prev_hash", "TEXT", "1", "''", "0"},
      {"nonce", "TEXT", "1", "''", "0"},           {"signature", "TEXT", "1", "NULL", "0"},
      {"public_key", "TEXT", "1", "NULL", "0"},    {"agent_id", "TEXT", "0", "NULL", "0"},
      {"agent_name", "TEXT", "0", "NULL", "0"},    {"scoring_source", "TEXT", "0", "NULL", "0"},
      {"local_score", "INTEGER", "0", "NULL", "0"}, {"remote_score", "INTEGER", "0", "NULL", "0"},
      {"gnn_score", "REAL", "0", "NULL", "0"},     {"confidence", "REAL", "0", "NULL", "0"},
      {"compliance_refs", "TEXT", "0", "NULL", "0"}, {"behavioral_flags", "TEXT", "0", "NULL", "0"},
      {"score_decomposition", "TEXT", "0", "NULL", "0"}, {"mitigations", "TEXT", "0", "NULL", "0"},
      {"cloud_event_id", "TEXT", "0", "NULL", "0"}, {"trace_id", "TEXT", "0", "NULL", "0"},
      {"agent_depth", "INTEGER", "0", "NULL", "0"}, {"parent_agent_id", "TEXT", "0", "NULL", "0"},
      {"spawn_detected", "TEXT", "0", "NULL", "0"}, {"confidence_band", "TEXT", "0", "NULL", "0"},
      {"session_id", "TEXT", "0", "NULL", "0"},    {"process_pid", "INTEGER", "0", "NULL", "0"},
      {"tool_use_id", "TEXT", "0", "NULL", "0"},   {"parent_session_id", "TEXT", "0", "NULL", "0"},
  };
  EXPECT_EQ(Query(file, "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM "
                        "pragma_table_info('audit_log') ORDER BY cid"),
            want_cols);

  // The whole schema as SQLite keeps it: the side tables and every index
  // exactly as written, audit_log as the base table plus the added columns.
  const std::string audit_log_sql =
      "CREATE TABLE audit_log (\n\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\ttimestamp TEXT NOT NULL,\n\tserver_name "
      "TEXT NOT NULL,\n\tdirection TEXT NOT NULL,\n\tmethod TEXT NOT NULL,\n\tmessage_id TEXT,\n\ttool_name "
      "TEXT,\n\targuments_json TEXT,\n\tresponse_json TEXT,\n\tverdict TEXT NOT NULL,\n\trisk_score "
      "INTEGER,\n\trisk_level TEXT,\n\tpolicy_hash TEXT NOT NULL DEFAULT '',\n\tprev_hash TEXT NOT NULL DEFAULT "
      "'',\n\tnonce TEXT NOT NULL DEFAULT '',\n\tsignature TEXT NOT NULL,\n\tpublic_key TEXT NOT NULL\n, agent_id "
      "TEXT, agent_name TEXT, scoring_source TEXT, local_score INTEGER, remote_score INTEGER, gnn_score REAL, "
      "confidence REAL, compliance_refs TEXT, behavioral_flags TEXT, score_decomposition TEXT, mitigations TEXT, "
      "cloud_event_id TEXT, trace_id TEXT, agent_depth INTEGER, parent_agent_id TEXT, spawn_detected TEXT, "
      "confidence_band TEXT, session_id TEXT, process_pid INTEGER, tool_use_id TEXT, parent_session_id TEXT)";
  const std::string rel_sql =
      "CREATE TABLE agent_relationships (\n\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\tparent_agent TEXT NOT "
      "NULL,\n\tchild_agent TEXT NOT NULL,\n\tconfidence REAL NOT NULL DEFAULT 0.0,\n\tdepth INTEGER NOT NULL DEFAULT "
      "0,\n\tspawn_type TEXT,\n\tsignal_type TEXT,\n\tfirst_seen TEXT NOT NULL,\n\tlast_seen TEXT NOT "
      "NULL,\n\tsignal_count INTEGER NOT NULL DEFAULT 1,\n\ttrace_id TEXT,\n\tUNIQUE(parent_agent, child_agent)\n)";
  const std::string spawn_sql =
      "CREATE TABLE spawn_events (\n\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\ttimestamp TEXT NOT NULL,\n\tpattern_id "
      "TEXT NOT NULL,\n\tparent_agent TEXT NOT NULL,\n\tchild_hint TEXT,\n\tspawn_type TEXT NOT NULL,\n\tconfidence "
      "REAL NOT NULL,\n\ttool_name TEXT NOT NULL,\n\tserver_name TEXT NOT NULL,\n\targuments_ref TEXT\n)";
  auto index = [](std::string name, std::string table, std::string col) {
    return std::vector<std::string>{"index", name, table,
                                    "CREATE INDEX " + name + " ON " + table + "(" + col + ")"};
  };
  const std::vector<std::vector<std::string>> want = {
      {"table", "agent_relationships", "agent_relationships", rel_sql},
      {"table", "audit_log", "audit_log", audit_log_sql},
      index("idx_parent_session_id", "audit_log", "parent_session_id"),
      index("idx_rel_child", "agent_relationships", "child_agent"),
      index("idx_rel_last_seen", "agent_relationships", "last_seen"),
      index("idx_rel_parent", "agent_relationships", "parent_agent"),
      index("idx_risk_level", "audit_log", "risk_level"),
      index("idx_server_name", "audit_log", "server_name"),
      index("idx_session_id", "audit_log", "session_id"),
      index("idx_spawn_ts", "spawn_events", "timestamp"),
      index("idx_timestamp", "audit_log", "timestamp"),
      index("idx_tool_name", "audit_log", "tool_name"),
      index("idx_tool_use_id", "audit_log", "tool_use_id"),
      index("idx_verdict", "audit_log", "verdict"),
      {"table", "spawn_events", "spawn_events", spawn_sql},
  };
  const auto got = Query(file,
                         "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                         "AND sql IS NOT NULL ORDER BY name");
  EXPECT_EQ(got, want);
  ASSERT_TRUE((*db)->Close().has_value());

  // A second open changes nothing.
  auto again = OpenDB(env.Path("data").string());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(Query(file,
                  "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                  "AND sql IS NOT NULL ORDER BY name"),
            want);
  EXPECT_EQ((*again)->IntegrityStatus().state, "ok");
  EXPECT_EQ((*again)->IntegrityStatus().mode, "sync");
  ASSERT_TRUE((*again)->Close().has_value());
}

TEST(DBSchema, OlderFileGainsOnlyTheMissingColumns) {
  testutil::TempEnv env;
  const fs::path file = env.Path("tovra.db");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_TRUE(sqlite::Exec(raw,
                     "CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
                     "server_name TEXT NOT NULL, direction TEXT NOT NULL, method TEXT NOT NULL, message_id TEXT, "
                     "tool_name TEXT, arguments_json TEXT, response_json TEXT, verdict TEXT NOT NULL, signature TEXT "
                     "NOT NULL, public_key TEXT NOT NULL, policy_hash TEXT NOT NULL DEFAULT '', trace_id TEXT);"
                     "INSERT INTO audit_log (timestamp, server_name, direction, method, verdict, signature, "
                     "public_key) VALUES ('2024-01-01T00:00:00Z', 's', 'd', 'm', 'v', '', '')")
                    .has_value());
    sqlite3_close(raw);
  }
  auto db = Open(file.string());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const auto cols = Query(file, "SELECT name FROM pragma_table_info('audit_log') ORDER BY cid");
  EXPECT_EQ(cols.size(), 38u);
  std::set<std::string> names;
  for (const auto& c : cols) names.insert(c[0]);
  EXPECT_EQ(names.size(), 38u);
  // The old row is still there and readable under the new columns.
  EXPECT_EQ(Query(file, "SELECT method, prev_hash, nonce, COALESCE(risk_score, 'NULL') FROM audit_log"),
            (std::vector<std::vector<std::string>>{{"m", "", "", "NULL"}}));
  ASSERT_TRUE((*db)->Close().has_value());
}

TEST(DBSchema, MigrationsAreTheFixedList) {
  EXPECT_EQ(Migrations().size(), 36u);
  EXPECT_EQ(Migrations()[0], "ALTER TABLE audit_log ADD COLUMN policy_hash TEXT NOT NULL DEFAULT ''");
  EXPECT_EQ(Migrations()[35], "CREATE INDEX IF NOT EXISTS idx_rel_last_seen ON agent_relationships(last_seen)");
  EXPECT_TRUE(IsAlreadyAppliedMigration(Error("duplicate column name: nonce")));
  EXPECT_TRUE(IsAlreadyAppliedMigration(Error("index idx already exists")));
  EXPECT_FALSE(IsAlreadyAppliedMigration(Error("disk I/O error")));
}

TEST(DBOpen, OneWriterPerFileWhateverThePathSpelling) {
  testutil::TempEnv env;
  fs::create_directories(env.Path("data"));
  fs::create_directory_symlink(env.Path("data"), env.Path("link"));
  auto a = OpenDB(env.Path("data").string());
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = Open(env.Path("link/tovra.db").string());
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  auto c = Open((env.Path("data") / "." / "tovra.db").string());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), c->get());

  // Every opener's Close but the last leaves the shared writer serving.
  ASSERT_TRUE((*a)->Close().has_value());
  ASSERT_TRUE((*b)->Close().has_value());
  ASSERT_TRUE((*c)->InsertAtomicSync(Fixed(Row("m"))).has_value());
  ASSERT_TRUE((*c)->Close().has_value());
  auto after = (*c)->InsertAtomic(Fixed(Row("late")));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "audit: database closed");

  auto d = OpenDB(env.Path("data").string());
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->get(), c->get());
  ASSERT_TRUE((*d)->Close().has_value());
}

TEST(DBOpen, CloseWritesQueuedRowsAndTruncatesTheWal) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("d").string());
  ASSERT_TRUE(db.has_value());
  for (int i = 0; i < 250; ++i) ASSERT_TRUE((*db)->InsertAtomic(Fixed(Row("m"))).has_value());
  ASSERT_TRUE((*db)->Close().has_value());
  EXPECT_EQ(Query(env.Path("d/tovra.db"), "SELECT COUNT(*) FROM audit_log")[0][0], "250");
  const fs::path wal = env.Path("d/tovra.db-wal");
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
}

TEST(DBOpen, NotADatabaseIsMovedAsideAndAFreshOneOpened) {
  testutil::TempEnv env;
  const fs::path file = env.Path("tovra.db");
  testutil::WriteFile(file, std::string(8192, 'x'));
  auto db = Open(file.string());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const auto moved = Quarantined(env.root());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(moved[0]), std::string(8192, 'x'));
  EXPECT_THAT(moved[0].filename().string(), ::testing::MatchesRegex("tovra\\.db\\.corrupt-[0-9]{8}T[0-9]{6}Z"));
  const auto st = (*db)->IntegrityStatus();
  EXPECT_EQ(st.state, "ok");
  EXPECT_EQ(st.mode, "sync");
  EXPECT_EQ(st.detail, "");
  ASSERT_TRUE((*db)->Close().has_value());
}

// An entry the store refuses to open is renamed aside (the entry itself,
// never what a link names) with its companions; then a fresh store opens.
TEST(DBOpen, ARefusedEntryIsMovedAsideAndAFreshStoreOpens) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another owner needs root (sessions and CI run as root)";
  struct Case {
    std::string name;
    std::function<void(const fs::path& entry, const fs::path& outside)> make;
    std::string what;  // in the warning; empty: left where it is
  };
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&, const fs::path&) {}, ""},
      {"our own file", [](const fs::path& e, const fs::path&) { testutil::WriteFile(e, ""); }, ""},
      {"a link", [](const fs::path& e, const fs::path& o) { fs::create_symlink(o, e); }, "a symbolic link"},
      {"a FIFO", [](const fs::path& e, const fs::path&) { ASSERT_EQ(::mkfifo(e.c_str(), 0600), 0); }, "a named pipe"},
      {"a folder", [](const fs::path& e, const fs::path&) { fs::create_directory(e); }, "a directory"},
      {"another user's file",
       [](const fs::path& e, const fs::path&) {
         testutil::WriteFile(e, "");
         ASSERT_EQ(::chown(e.c_str(), 65534, 65534), 0);
       },
       "a file owned by uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempEnv env;
    const fs::path data = env.Path("data");
    const fs::path entry = data / "tovra.db";
    const fs::path outside = env.Path("elsewhere.db");
    fs::create_directories(data);
    testutil::WriteFile(outside, "not ours");
    c.make(entry, outside);
    if (!c.what.empty()) testutil::WriteFile(data / "tovra.db-wal", "stale");
    auto moved = MoveRefusedEntryAside(data.string());
    ASSERT_TRUE(moved.has_value()) << moved.error().Text();
    if (c.what.empty()) {
      EXPECT_FALSE(moved->has_value());
    } else {
      ASSERT_TRUE(moved->has_value());
      EXPECT_THAT(fs::path(**moved).filename().string(),
                  ::testing::MatchesRegex("tovra\\.db\\.refused-[0-9]{8}T[0-9]{6}Z"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
      EXPECT_EQ(testutil::ReadFile(**moved + "-wal"), "stale");
      EXPECT_FALSE(fs::exists(data / "tovra.db-wal"));
    }
    EXPECT_EQ(testutil::ReadFile(outside), "not ours");
    auto db = OpenDB(data.string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    EXPECT_TRUE((*db)->Close().has_value());
    EXPECT_EQ(testutil::ReadFile(outside), "not ours");
  }
}

TEST(DBOpen, QuarantinedCopiesNeverOverwriteEarlierOnes) {
  testutil::TempEnv env;
  const fs::path file = env.Path("tovra.db");
  // Three damaged files in quick succession (very likely within one second).
  for (int i = 0; i < 3; ++i) {
    testutil::WriteFile(file, "garbage " + std::to_string(i) + std::string(4096, '!'));
    auto db = Open(file.string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE((*db)->Close().has_value());
  }
  const auto moved = Quarantined(env.root());
  ASSERT_EQ(moved.size(), 3u);
  std::set<std::string> bodies;
  for (const auto& m : moved) bodies.insert(testutil::ReadFile(m).substr(0, 9));
  EXPECT_EQ(bodies, (std::set<std::string>{"garbage 0", "garbage 1", "garbage 2"}));
}

TEST(DBOpen, MarkerMovesTheFileAsideBeforeOpening) {
  struct Case {
    std::string name;
    std::string marker;
    bool db_exists;
    bool want_moved;
  };
  const std::vector<Case> cases = {
      {"reason", "2025-01-01T00:00:00Z database disk image is malformed\n\nmore\n", true, true},
      {"empty first line", "\nanything", true, true},
      {"missing db", "reason\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempEnv env;
    const fs::path file = env.Path("tovra.db");
    if (c.db_exists) {
      auto seed = Open(file.string());
      ASSERT_TRUE(seed.has_value());
      ASSERT_TRUE((*seed)->InsertAtomicSync(Fixed(Row("old"))).has_value());
      ASSERT_TRUE((*seed)->Close().has_value());
    }
    testutil::WriteFile(env.Path("tovra.db.corrupt-pending"), c.marker);
    auto db = Open(file.string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    EXPECT_EQ(Quarantined(env.root()).size(), c.want_moved ? 1u : 0u);
    EXPECT_FALSE(fs::exists(env.Path("tovra.db.corrupt-pending")));
    EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM audit_log")[0][0], "0");
    EXPECT_EQ((*db)->IntegrityStatus().detail, "");
    ASSERT_TRUE((*db)->Close().has_value());
  }
}

TEST(DBOpen, MarkerThatIsALinkIsIgnored) {
  testutil::TempEnv env;
  const fs::path file = env.Path("tovra.db");
  auto seed = Open(file.string());
  ASSERT_TRUE(seed.has_value());
  ASSERT_TRUE((*seed)->InsertAtomicSync(Fixed(Row("kept"))).has_value());
  ASSERT_TRUE((*seed)->Close().has_value());
  testutil::WriteFile(env.Path("elsewhere"), "reason\n");
  fs::create_symlink(env.Path("elsewhere"), env.Path("tovra.db.corrupt-pending"));
  auto db = Open(file.string());
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(Quarantined(env.root()).empty());
  EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM audit_log")[0][0], "1");
  ASSERT_TRUE((*db)->Close().has_value());
}

// A link at the database or at any of its companions stops the open before
// SQLite (or the quarantine) touches the name: the file it names keeps its
// bytes and its name, nothing is created beside it, the link stays as it is.
TEST(DBOpen, LinksAndSpecialFilesAtTheStoreNamesAreRefused) {
  struct Case {
    std::string name;
    std::string at;      // the name under data/ that is not a regular file
    bool fifo;           // a FIFO there instead of a link
    bool seed;           // a good database exists first
    bool marker;         // a quarantine marker is present
    std::string want;    // in the error
  };
  const std::vector<Case> cases = {
      {"link at the database", "tovra.db", false, false, false, "safeopen: leaf is a symlink: "},
      {"link at the database with a marker", "tovra.db", false, false, true,
       "is not a regular file (a symbolic link), not moving it"},
      {"dangling link at the database", "tovra.db", false, false, false, "safeopen: leaf is a symlink: "},
      {"link at -wal", "tovra.db-wal", false, true, false, "safeopen: leaf is a symlink: "},
      {"link at -shm", "tovra.db-shm", false, true, false, "safeopen: leaf is a symlink: "},
      {"link at -journal", "tovra.db-journal", false, true, false, "safeopen: leaf is a symlink: "},
      {"FIFO at the database", "tovra.db", true, false, false, "safeopen: not a regular file: "},
      {"FIFO at -wal", "tovra.db-wal", true, true, false, "safeopen: not a regular file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempEnv env;
    const fs::path data = env.Path("data");
    fs::create_directories(data);
    if (c.seed) {
      auto seed = OpenDB(data.string());
      ASSERT_TRUE(seed.has_value()) << seed.error().Text();
      ASSERT_TRUE((*seed)->InsertAtomicSync(Fixed(Row("kept"))).has_value());
      ASSERT_TRUE((*seed)->Close().has_value());
    }
    // Not a database: a followed link would have it moved aside and replaced.
    testutil::WriteFile(env.Path("outside/target"), "not a database, someone else's file");
    const fs::path at = data / c.at;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    } else if (c.name.starts_with("dangling")) {
      fs::create_symlink(env.Path("outside/absent"), at);
    } else {
      fs::create_symlink(env.Path("outside/target"), at);
    }
    if (c.marker) testutil::WriteFile(data / "tovra.db.corrupt-pending", "reason\n");
    const auto outside = testutil::Snapshot(env.Path("outside"));
    const auto before = testutil::Snapshot(data);

    auto db = OpenDB(data.string());
    ASSERT_FALSE(db.has_value());
    EXPECT_THAT(db.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(db.error().Text(), HasSubstr(at.string()));
    EXPECT_EQ(testutil::Snapshot(env.Path("outside")), outside);
    // The seeded database's bytes included.
    EXPECT_EQ(testutil::Snapshot(data), before);
  }
}

// The quarantine moves the damaged file and its regular companions; a link
// among the companions is neither moved nor followed, and then stops the open.
TEST(DBOpen, QuarantineMovesOnlyRegularFiles) {
  testutil::TempEnv env;
  const fs::path data = env.Path("data");
  auto seed = OpenDB(data.string());
  ASSERT_TRUE(seed.has_value());
  ASSERT_TRUE((*seed)->Close().has_value());
  testutil::WriteFile(env.Path("outside/target"), "theirs");
  testutil::WriteFile(data / "tovra.db-shm", "shm bytes");
  fs::create_symlink(env.Path("outside/target"), data / "tovra.db-wal");
  testutil::WriteFile(data / "tovra.db.corrupt-pending", "reason\n");

  auto db = OpenDB(data.string());
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().Text(), HasSubstr("safeopen: leaf is a symlink: " + (data / "tovra.db-wal").string()));
  const auto moved = Quarantined(data);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(moved[0].string() + "-shm"), "shm bytes");
  EXPECT_FALSE(fs::exists(fs::symlink_status(moved[0].string() + "-wal")));
  EXPECT_TRUE(fs::is_symlink(data / "tovra.db-wal"));
  EXPECT_EQ(testutil::Snapshot(env.Path("outside")), (std::map<std::string, std::string>{{"target", "theirs"}}));
}

TEST(DBOpen, NeverMovesAFileAnotherProcessHolds) {
  testutil::TempEnv env;
  const fs::path file = env.Path("tovra.db");
  auto seed = Open(file.string());
  ASSERT_TRUE(seed.has_value());
  ASSERT_TRUE((*seed)->InsertAtomicSync(Fixed(Row("kept"))).has_value());
  ASSERT_TRUE((*seed)->Close().has_value());

  // A reader in another process: its shared hold on the file.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto ro = OpenReadOnly(file.string());
    char b = ro.has_value() ? 'y' : 'n';
    (void)!write(ready[1], &b, 1);
    (void)!read(release[0], &b, 1);
    _exit(0);
  }
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');

  testutil::WriteFile(env.Path("tovra.db.corrupt-pending"), "damage\n");
  auto db = Open(file.string());
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().Text(), HasSubstr("is open in another process"));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(Quarantined(env.root()).empty());

  (void)!write(release[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  auto later = Open(file.string());
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_EQ(Quarantined(env.root()).size(), 1u);
  ASSERT_TRUE((*later)->Close().has_value());
}

TEST(DBReadOnly, RefusesWritesAndNeverQuarantines) {
  testutil::TempEnv env;
  const fs::path file = env.Path("tovra.db");
  {
    auto db = Open(file.string());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->InsertAtomicSync(Fixed(Row("one"))).has_value());
    ASSERT_TRUE((*db)->Close().has_value());
  }
  auto ro = OpenReadOnly(file.string());
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  EXPECT_TRUE((*ro)->read_only());
  auto ins = (*ro)->InsertAtomic(Fixed(Row("two")));
  ASSERT_FALSE(ins.has_value());
  EXPECT_EQ(ins.error().Text(), "audit: writer not initialized");
  EXPECT_FALSE((*ro)->InsertAtomicSync(Fixed(Row("two"))).has_value());
  EXPECT_FALSE((*ro)->BatchStats().has_value());
  EXPECT_TRUE((*ro)->Recent(10).empty());
  EXPECT_EQ((*ro)->IntegrityStatus(), IntegrityStatus{});
  {
    auto lease = (*ro)->pool().Acquire();
    ASSERT_TRUE(lease.has_value());
    auto st = sqlite::Exec(lease->get(), "DELETE FROM audit_log");
    ASSERT_FALSE(st.has_value());
    ASSERT_NE(sqlite::CodeOf(st.error()), nullptr);
    EXPECT_EQ(sqlite::CodeOf(st.error())->primary, SQLITE_READONLY);
  }
  auto spawn = (*ro)->InsertSpawnEvent("t", "p", "a", "b", "s", 1, "tool", "srv", "{}");
  EXPECT_FALSE(spawn.has_value());
  ASSERT_TRUE((*ro)->Close().has_value());
  EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM audit_log")[0][0], "1");

  // A damaged file: the reader fails and leaves the file where it is.
  const fs::path bad = env.Path("bad.db");
  testutil::WriteFile(bad, std::string(4096, 'z'));
  auto rb = OpenReadOnly(bad.string());
  ASSERT_FALSE(rb.has_value());
  EXPECT_THAT(rb.error().Text(), StartsWith("open audit db read-only: "));
  EXPECT_EQ(testutil::ReadFile(bad), std::string(4096, 'z'));
  for (const auto& e : fs::directory_iterator(env.root())) {
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
  }

  // A missing file: not found, nothing created.
  auto missing = OpenReadOnly(env.Path("none/tovra.db").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), StartsWith("audit db not found at " + env.Path("none/tovra.db").string()));
  EXPECT_FALSE(fs::exists(env.Path("none")));
}

TEST(DBReadOnly, ReadsBesideTheDaemonsWriter) {
  testutil::TempEnv env;
  auto rw = OpenDB(env.root().string());
  ASSERT_TRUE(rw.has_value());
  ASSERT_TRUE((*rw)->InsertAtomicSync(Fixed(Row("a"))).has_value());
  auto ro = OpenReadOnly(env.Path("tovra.db").string());
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  EXPECT_NE(ro->get(), rw->get());
  {
    auto lease = (*ro)->pool().Acquire();
    ASSERT_TRUE(lease.has_value());
    sqlite::Stmt s(lease->get(), "SELECT COUNT(*) FROM audit_log");
    ASSERT_TRUE(s.Step().value());
    EXPECT_EQ(s.Int(0), 1);
  }
  ASSERT_TRUE((*ro)->Close().has_value());
  ASSERT_TRUE((*rw)->InsertAtomicSync(Fixed(Row("b"))).has_value());
  ASSERT_TRUE((*rw)->Close().has_value());
}

}  // namespace
}  // namespace tovra::audit
