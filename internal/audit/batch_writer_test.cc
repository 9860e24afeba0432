#include "internal/audit/batch_writer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/audit/schema.h"
#include "internal/crypto/device_key.h"
#include "internal/drops/default.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/stmt.h"
#include "internal/testutil/temp_env.h"

namespace tovra::audit {
namespace {

namespace fs = std::filesystem;

Entry Row(std::string method) {
  Entry e;
  e.timestamp = "2025-01-31T23:59:59.5Z";
  e.server_name = "test";
  e.direction = "event";
  e.method = std::move(method);
  e.verdict = "observed";
  e.arguments_json = R"({"cmd":"a < b && c > d"})";
  return e;
}

RowBuilder Fixed(Entry e) {
  return [e](std::string_view) -> Result<Entry> { return e; };
}

// Makes the audit log's inserts fail for every row whose method is "bad".
bool RefuseBadRows(const fs::path& file) {
  sqlite3* raw = nullptr;
  const bool opened = sqlite3_open(file.c_str(), &raw) == SQLITE_OK;
  const bool ok = opened && sqlite::Exec(raw,
                                         "CREATE TRIGGER refuse_bad BEFORE INSERT ON audit_log WHEN NEW.method = "
                                         "'bad' BEGIN SELECT RAISE(ABORT, 'bad row'); END")
                                .has_value();
  sqlite3_close(raw);
  return ok;
}

std::vector<Entry> AllRows(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<Entry> rows;
  {
    sqlite::Stmt s(db, "SELECT " + std::string(EntryColumns()) + " FROM audit_log ORDER BY id");
    while (s.Step().value_or(false)) rows.push_back(ScanEntry(s));
  }
  sqlite3_close_v2(db);
  return rows;
}

// Every row signed and each linked to the row before it.
void ExpectOneChain(const std::vector<Entry>& rows, const std::string& public_key) {
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row id " << rows[i].id);
    EXPECT_EQ(rows[i].public_key, public_key);
    EXPECT_TRUE(SignedRow::Of(rows[i]).Verify(rows[i].signature, rows[i].public_key));
    EXPECT_EQ(rows[i].prev_hash, i == 0 ? "" : LinkHash(rows[i - 1].signature));
  }
}

struct Signed {
  testutil::TempEnv env;
  crypto::KeyPair kp = crypto::GenerateKeyPair().value();
  std::shared_ptr<DB> db;
  Signed() {
    db = OpenDB(env.root().string()).value();
    db->SetSigner(kp.private_key.view(), kp.public_key, std::string(64, 'a'));
  }
  ~Signed() { (void)db->Close(); }
  fs::path file() const { return env.Path("tovra.db"); }
};

TEST(BatchWriter, SignedRowsChainAcrossBatchesAndReopens) {
  Signed s;
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(s.db->InsertAtomic(Fixed(Row("m"))).has_value());
    s.db->Flush();
  }
  ASSERT_TRUE(s.db->Close().has_value());
  s.db = OpenDB(s.env.root().string()).value();
  s.db->SetSigner(s.kp.private_key.view(), s.kp.public_key, std::string(64, 'a'));
  const int64_t id = s.db->InsertAtomicSync(Fixed(Row("after reopen"))).value();
  EXPECT_EQ(id, 22);
  const auto rows = AllRows(s.file());
  ASSERT_EQ(rows.size(), 22u);
  ExpectOneChain(rows, s.kp.public_key);
  EXPECT_EQ(rows[0].policy_hash, std::string(64, 'a'));
  EXPECT_EQ(rows[0].nonce.size(), 36u);
  EXPECT_NE(rows[0].nonce, rows[1].nonce);
  EXPECT_EQ(s.db->GetLastSignature(), rows.back().signature);
  EXPECT_EQ(s.db->BatchStats()->at("rows_written"), 1);
}

TEST(BatchWriter, ManyThreadsOneChain) {
  Signed s;
  // Each component opens the store itself; all share one writer.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto mine = OpenDB(s.env.root().string()).value();
      EXPECT_EQ(mine.get(), s.db.get());
      for (int i = 0; i < 200; ++i) {
        if (i % 50 == 0) {
          EXPECT_TRUE(mine->InsertAtomicSync(Fixed(Row("sync " + std::to_string(t)))).has_value());
        } else {
          EXPECT_TRUE(mine->InsertAtomic(Fixed(Row("t" + std::to_string(t)))).has_value());
        }
      }
      EXPECT_TRUE(mine->Close().has_value());
    });
  }
  for (auto& th : threads) th.join();
  s.db->Flush();
  const auto rows = AllRows(s.file());
  ASSERT_EQ(rows.size(), 1600u);
  ExpectOneChain(rows, s.kp.public_key);
}

TEST(BatchWriter, TwoProcessesWritingAtOnceNeverForkTheChain) {
  testutil::TempEnv env;
  const crypto::KeyPair kp = crypto::GenerateKeyPair().value();
  const std::string dir = env.root().string();
  // Create the file first so both processes open an existing database.
  (void)OpenDB(dir).value()->Close();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  auto produce = [&](const char* who) {
    auto db = OpenDB(dir).value();
    db->SetSigner(kp.private_key.view(), kp.public_key, "p");
    for (int i = 0; i < 300; ++i) {
      (void)db->InsertAtomic(Fixed(Row(who)));
      if (i % 25 == 0) db->Flush();
    }
    return db->Close().has_value();
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char b;
    (void)!read(go[0], &b, 1);
    _exit(produce("child") ? 0 : 1);
  }
  (void)!write(go[1], "g", 1);
  EXPECT_TRUE(produce("parent"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto rows = AllRows(env.Path("tovra.db"));
  ASSERT_EQ(rows.size(), 600u);
  ExpectOneChain(rows, kp.public_key);
  int from_child = 0;
  for (const auto& r : rows) from_child += r.method == "child" ? 1 : 0;
  EXPECT_EQ(from_child, 300);
}

TEST(BatchWriter, OneBadRowIsDroppedAloneAndCounted) {
  auto counter = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(60));
  drops::SetDefault(counter);
  Signed s;
  // An insert that fails for one row only.
  ASSERT_TRUE(RefuseBadRows(s.file()));
  for (const char* m : {"one", "two", "bad", "four", "five"}) ASSERT_TRUE(s.db->InsertAtomic(Fixed(Row(m))).has_value());
  ASSERT_TRUE(s.db
                  ->InsertAtomic([](std::string_view) -> Result<Entry> { return Fail(Error("no nonce available")); })
                  .has_value());
  ASSERT_TRUE(s.db->InsertAtomic([](std::string_view) -> Result<Entry> { throw std::runtime_error("boom"); }).has_value());
  auto waited = s.db->InsertAtomicSync(Fixed(Row("bad")));
  ASSERT_FALSE(waited.has_value());
  EXPECT_THAT(waited.error().Text(), ::testing::HasSubstr("bad row"));

  const auto rows = AllRows(s.file());
  std::vector<std::string> methods;
  for (const auto& r : rows) methods.push_back(r.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"one", "two", "four", "five"}));
  ExpectOneChain(rows, s.kp.public_key);
  const auto stats = *s.db->BatchStats();
  EXPECT_EQ(stats.at("rows_written"), 4);
  EXPECT_EQ(stats.at("rows_lost"), 4);
  EXPECT_EQ(stats.at("batches_failed"), 0);
  std::map<std::string, uint64_t> by_reason;
  for (const auto& rc : counter->DroppedByReason()) {
    if (rc.layer == "audit_writer") by_reason[rc.reason] = rc.count;
  }
  EXPECT_EQ(by_reason, (std::map<std::string, uint64_t>{{"row_build_failed", 2}, {"row_insert_failed", 2}}));
  drops::SetDefault(nullptr);
}

// A large flush: its rows are signed on the signing thread ahead of the
// inserts. A row that cannot be inserted makes the rows signed after it be
// built again over the true head; the flush is split into transactions of at
// most kMaxBatchRows rows.
TEST(BatchWriter, LargeFlushWithBadRowsKeepsOneChain) {
  auto counter = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(60));
  drops::SetDefault(counter);
  Signed s;
  ASSERT_TRUE(RefuseBadRows(s.file()));
  const int total = static_cast<int>(Batcher::kMaxBatchRows) + 300;
  std::vector<std::string> want;
  for (int i = 0; i < total; ++i) {
    if (i % 97 == 5) {
      ASSERT_TRUE(s.db->InsertAtomic(Fixed(Row("bad"))).has_value());
    } else if (i % 131 == 7) {
      ASSERT_TRUE(
          s.db->InsertAtomic([](std::string_view) -> Result<Entry> { return Fail(Error("cannot build")); }).has_value());
    } else {
      const std::string m = "row " + std::to_string(i);
      want.push_back(m);
      ASSERT_TRUE(s.db->InsertAtomic(Fixed(Row(m))).has_value());
    }
  }
  s.db->Flush();
  const auto rows = AllRows(s.file());
  std::vector<std::string> methods;
  std::set<std::string> nonces;
  for (const auto& r : rows) {
    methods.push_back(r.method);
    nonces.insert(r.nonce);
    EXPECT_THAT(r.nonce, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  }
  EXPECT_EQ(methods, want);
  EXPECT_EQ(nonces.size(), rows.size());
  ExpectOneChain(rows, s.kp.public_key);
  const auto stats = *s.db->BatchStats();
  int bad = 0;
  int unbuildable = 0;
  for (int i = 0; i < total; ++i) {
    bad += i % 97 == 5 ? 1 : 0;
    unbuildable += (i % 97 != 5 && i % 131 == 7) ? 1 : 0;
  }
  EXPECT_EQ(stats.at("rows_written"), static_cast<int64_t>(want.size()));
  EXPECT_EQ(stats.at("rows_lost"), bad + unbuildable);
  EXPECT_EQ(stats.at("batches_failed"), 0);
  EXPECT_GE(stats.at("batches_ok"), 2);
  std::map<std::string, uint64_t> by_reason;
  for (const auto& rc : counter->DroppedByReason()) {
    if (rc.layer == "audit_writer") by_reason[rc.reason] = rc.count;
  }
  EXPECT_EQ(by_reason, (std::map<std::string, uint64_t>{{"row_build_failed", static_cast<uint64_t>(unbuildable)},
                                                         {"row_insert_failed", static_cast<uint64_t>(bad)}}));
  drops::SetDefault(nullptr);
}

TEST(BatchWriter, QueueIsBoundedAndItsOverflowCounted) {
  auto counter = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(60));
  drops::SetDefault(counter);
  testutil::TempEnv env;
  auto pool = sqlite::Pool::Open(env.Path("q.db").string(), sqlite::PoolOptions{}).value();
  {
    auto lease = pool->Acquire().value();
    ASSERT_TRUE(ApplySchema(lease.get()).has_value());
  }
  {
    Batcher b(*pool, nullptr, nullptr, Batcher::Options{.max_pending = 5, .tick = std::chrono::hours(1), .wake_rows = 100});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.Enqueue(Fixed(Row("m"))).has_value());
    for (int i = 0; i < 3; ++i) {
      auto st = b.Enqueue(Fixed(Row("m")));
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), kErrQueueFull));
    }
    EXPECT_EQ(b.Stats().at("queue_overflow"), 3);
    b.Flush();
    EXPECT_TRUE(b.Enqueue(Fixed(Row("m"))).has_value());
    b.Close();
    EXPECT_EQ(b.Stats().at("rows_written"), 6);
    EXPECT_TRUE(Is(b.Enqueue(Fixed(Row("m"))).error(), kErrClosed));
  }
  uint64_t overflow = 0;
  for (const auto& rc : counter->DroppedByReason()) {
    if (rc.layer == "audit_writer" && rc.reason == "queue_full") overflow = rc.count;
  }
  EXPECT_EQ(overflow, 3u);
  drops::SetDefault(nullptr);
  ASSERT_TRUE(pool->Close().has_value());
}

// The queue is bounded by what its rows hold too: rows of a known size fill
// it by bytes before the count bound, an unsized builder counts as
// kUnsizedRowBytes, and a flush makes the room again.
TEST(BatchWriter, QueueIsBoundedByTheBytesItsRowsHold) {
  auto counter = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(60));
  drops::SetDefault(counter);
  testutil::TempEnv env;
  auto pool = sqlite::Pool::Open(env.Path("q.db").string(), sqlite::PoolOptions{}).value();
  {
    auto lease = pool->Acquire().value();
    ASSERT_TRUE(ApplySchema(lease.get()).has_value());
  }
  Entry big = Row("m");
  big.arguments_json = std::string(10000, 'x');
  const std::size_t held = HeldBytes(big);
  EXPECT_GT(held, 10000u);
  EXPECT_LT(held, 10000u + 2 * sizeof(Entry));
  EXPECT_LT(HeldBytes(Row("m")), held);
  {
    Batcher b(*pool, nullptr, nullptr,
              Batcher::Options{.max_pending = 1000,
                               .max_pending_bytes = 3 * held + Batcher::kUnsizedRowBytes,
                               .tick = std::chrono::hours(1),
                               .wake_rows = 1000});
    struct Step {
      bool sized;
      bool queued;
    };
    const std::vector<Step> steps = {{true, true}, {true, true}, {true, true}, {true, false},
                                     {false, true}, {false, false}, {true, false}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
      Status st = steps[i].sized ? b.Enqueue(Fixed(big), held) : b.Enqueue(Fixed(Row("m")));
      EXPECT_EQ(st.has_value(), steps[i].queued) << "step " << i;
      if (!st) {
        EXPECT_TRUE(Is(st.error(), kErrQueueFull)) << "step " << i;
      }
    }
    EXPECT_EQ(b.Stats().at("queue_overflow"), 3);
    b.Flush();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.Enqueue(Fixed(big), held).has_value()) << i;
    b.Close();
    EXPECT_EQ(b.Stats().at("rows_written"), 7);
  }
  uint64_t overflow = 0;
  for (const auto& rc : counter->DroppedByReason()) {
    if (rc.layer == "audit_writer" && rc.reason == "queue_full") overflow = rc.count;
  }
  EXPECT_EQ(overflow, 3u);
  drops::SetDefault(nullptr);
  ASSERT_TRUE(pool->Close().has_value());
}

// With a checkpoint callback the commits leave the log to it: SQLite's own
// automatic checkpoint (here at 10 pages) no longer runs inside them.
TEST(BatchWriter, FullLogIsHandedToTheCheckpointCallback) {
  testutil::TempEnv env;
  const std::string file = env.Path("w.db").string();
  sqlite::PoolOptions popts;
  popts.connection_pragmas = {"PRAGMA wal_autocheckpoint = 10"};
  auto pool = sqlite::Pool::Open(file, std::move(popts)).value();
  {
    auto lease = pool->Acquire().value();
    ASSERT_TRUE(sqlite::Exec(lease.get(), "PRAGMA journal_mode = WAL").has_value());
    ASSERT_TRUE(ApplySchema(lease.get()).has_value());
  }
  std::atomic<int> full{0};
  {
    Batcher b(*pool, nullptr, nullptr,
              Batcher::Options{.tick = std::chrono::hours(1),
                               .on_wal_full = [&] { full.fetch_add(1); },
                               .wal_checkpoint_pages = 10});
    Entry big = Row("big");
    big.arguments_json = std::string(4000, 'x');
    for (int batch = 0; batch < 10; ++batch) {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.Enqueue(Fixed(big)).has_value());
      b.Flush();
    }
    EXPECT_EQ(b.Stats().at("rows_written"), 100);
  }
  EXPECT_GE(full.load(), 9);
  // About a page per row and nothing folded back: the log kept every frame.
  EXPECT_GT(fs::file_size(file + "-wal"), 100u * 4096u);
  ASSERT_TRUE(pool->Close().has_value());
}

TEST(BatchWriter, BusyDatabaseIsWaitedOutAndBuildersSeeTheSameHead) {
  Signed s;
  ASSERT_TRUE(s.db->InsertAtomicSync(Fixed(Row("first"))).has_value());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(s.file().c_str(), &other), SQLITE_OK);
  ASSERT_TRUE(sqlite::Exec(other, "BEGIN IMMEDIATE").has_value());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)sqlite::Exec(other, "COMMIT");
  });
  const std::string head = s.db->GetLastSignature();
  std::vector<std::string> seen;
  auto id = s.db->InsertAtomicSync([&](std::string_view prev) -> Result<Entry> {
    seen.emplace_back(prev);
    return Row("after lock");
  });
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  ASSERT_FALSE(seen.empty());
  for (const auto& p : seen) EXPECT_EQ(p, head);
  ExpectOneChain(AllRows(s.file()), s.kp.public_key);
  EXPECT_EQ(s.db->BatchStats()->at("rows_lost"), 0);
}

TEST(BatchWriter, SyncInsertIdsGrow) {
  Signed s;
  int64_t last = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(s.db->InsertAtomic(Fixed(Row("async"))).has_value());
    const int64_t id = s.db->InsertAtomicSync(Fixed(Row("sync"))).value();
    EXPECT_GT(id, last);
    last = id;
  }
  EXPECT_EQ(last, 10);
}

TEST(BatchWriter, ToolResultBackfill) {
  testutil::TempEnv env;
  auto db = OpenDB(env.root().string()).value();
  Entry unsigned_row = Row("call");
  unsigned_row.tool_use_id = "tu-1";
  unsigned_row.arguments_json.reset();
  ASSERT_TRUE(db->InsertAtomic(Fixed(unsigned_row)).has_value());
  // Still queued: the first look misses, the flush writes it, the second fills it.
  auto r = db->UpdateToolResult("tu-1", R"({"ok":true})").value();
  EXPECT_EQ(r.changed, 1);
  EXPECT_TRUE(r.exists);
  EXPECT_EQ(db->FlushOnMissCount(), 1);
  r = db->UpdateToolResult("tu-1", R"({"again":true})").value();
  EXPECT_EQ(r.changed, 0);
  EXPECT_TRUE(r.exists);
  r = db->UpdateToolResult("nobody", "{}").value();
  EXPECT_FALSE(r.exists);
  EXPECT_EQ(db->FlushOnMissCount(), 2);
  r = db->UpdateToolResult("", "{}").value();
  EXPECT_FALSE(r.exists);
  EXPECT_EQ(db->FlushOnMissCount(), 2);

  const crypto::KeyPair kp = crypto::GenerateKeyPair().value();
  db->SetSigner(kp.private_key.view(), kp.public_key, "p");
  Entry signed_row = Row("call");
  signed_row.tool_use_id = "tu-2";
  ASSERT_TRUE(db->InsertAtomicSync(Fixed(signed_row)).has_value());
  r = db->UpdateToolResult("tu-2", "{}").value();
  EXPECT_EQ(r.changed, 0);
  EXPECT_TRUE(r.exists);
  ASSERT_TRUE(db->Close().has_value());
  EXPECT_EQ(*AllRows(env.Path("tovra.db"))[0].response_json, R"({"ok":true})");
}

TEST(BatchWriter, RecentRowsFollowTheCommits) {
  Signed s;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.db->InsertAtomic(Fixed(Row("r" + std::to_string(i)))).has_value());
  s.db->Flush();
  const auto recent = s.db->Recent(3);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].method, "r2");
  EXPECT_EQ(recent[2].method, "r4");
  EXPECT_EQ(recent[2].id, 5);
  EXPECT_FALSE(recent[2].signature.empty());
  EXPECT_EQ(s.db->RecentCount(), 5);
}

}  // namespace
}  // namespace tovra::audit
