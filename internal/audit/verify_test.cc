#include "internal/audit/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/audit/lineage.h"
#include "internal/audit/queries.h"
#include "internal/crypto/device_key.h"
#include "internal/sqlite/stmt.h"
#include "internal/testutil/temp_env.h"

namespace tovra::audit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

crypto::KeyPair NewKey() {
  auto k = crypto::GenerateKeyPair();
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

Entry Row(int n, std::string args = "") {
  Entry e;
  e.timestamp = "2025-01-31T10:00:0" + std::to_string(n) + ".5Z";
  e.server_name = "test";
  e.direction = "event";
  e.method = "row" + std::to_string(n);
  e.verdict = "observed";
  e.arguments_json = args.empty() ? R"({"cmd":"a < b && c > d"})" : args;
  e.session_id = "s1";
  return e;
}

// Runs SQL on a connection of its own, outside any DB handle (the damage an
// attacker or a broken tool does to the file).
void RawExec(const fs::path& file, const std::string& sql, const std::function<void(sqlite::Stmt&)>& bind = nullptr) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(c, 5000);
  {
    sqlite::Stmt s(c, sql);
    if (bind) bind(s);
    auto r = s.Run();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text()) << " in " << sql;
  }
  sqlite3_close_v2(c);
}

// A row inserted behind the writer's back, in the table's own form.
void RawInsert(const fs::path& file, const Entry& e, std::optional<int64_t> id = std::nullopt) {
  std::string sql(InsertEntrySQL());
  if (id) {
    sql.replace(sql.find("(timestamp"), 1, "(id, ");
    sql.replace(sql.find("VALUES ("), 8, "VALUES (?, ");
  }
  RawExec(file, sql, [&](sqlite::Stmt& s) {
    if (id) s.BindInt(*id);
    BindEntryValues(s, e);
  });
}

// A signed log of five rows written through the batch writer.
struct SignedLog {
  testutil::TempEnv env;
  fs::path file = env.Path("data/tovra.db");
  crypto::KeyPair key = NewKey();

  SignedLog() {
    auto db = OpenDB(env.Path("data").string());
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    (*db)->SetSigner(key.private_key.view(), key.public_key, std::string(64, 'p'));
    for (int i = 1; i <= 5; ++i) {
      Entry e = Row(i);
      EXPECT_TRUE((*db)->InsertAtomic([e](std::string_view) -> Result<Entry> { return e; }));
    }
    EXPECT_TRUE((*db)->Close());
  }

  Entry Read(int64_t id) {
    auto db = OpenReadOnly(file.string());
    EXPECT_TRUE(db.has_value());
    auto e = GetByID(**db, id);
    EXPECT_TRUE(e.has_value());
    (void)(*db)->Close();
    return *e;
  }

  // The full verification a command-line verifier runs, read-only.
  VerifyResult Verify(int64_t witness = 0, int64_t max_row_bytes = 0) {
    auto db = OpenReadOnly(file.string());
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    auto snap = BeginReadSnapshot(**db);
    EXPECT_TRUE(snap.has_value()) << snap.error().Text();
    snap->SetMaxRowBytes(max_row_bytes);
    StaticKeyChecker checker(key.public_key);
    auto r = VerifyChainSnapshot(*snap, checker);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    CheckTail(*r, snap->NewestID(), witness);
    EXPECT_TRUE(snap->Close());
    EXPECT_TRUE((*db)->Close());
    return *r;
  }
};

TEST(VerifyChain, CleanLogIsChainedAndFullyVerified) {
  SignedLog log;
  VerifyResult r = log.Verify(5);
  EXPECT_THAT(r.problems, IsEmpty());
  EXPECT_EQ(r.examined, 5);
  EXPECT_EQ(r.sig_valid, 5);
  EXPECT_EQ(r.links_valid, 4);
  EXPECT_EQ(r.table_rows, 5);
  EXPECT_EQ(r.newest_id, 5);
  EXPECT_TRUE(r.key_pinned);
  EXPECT_TRUE(r.Chained());
  EXPECT_TRUE(r.FullyVerified());
}

// Each way of damaging the file gives its own problem lines, exactly, and
// verification itself still succeeds.
TEST(VerifyChain, EachDamageGivesItsProblemLine) {
  struct Case {
    std::string name;
    std::function<void(SignedLog&)> damage;
    std::function<std::vector<std::string>(SignedLog&)> want;
    int64_t witness = 0;
    int64_t max_row_bytes = 0;
  };
  const std::string ts3 = "2025-01-31T10:00:03.5Z";
  const std::vector<Case> cases = {
      {"flipped signature byte",
       [](SignedLog& l) {
         std::string sig = l.Read(3).signature;
         sig[10] = sig[10] == 'a' ? 'b' : 'a';
         RawExec(l.file, "UPDATE audit_log SET signature = ? WHERE id = 3", [&](sqlite::Stmt& s) { s.Bind(sig); });
       },
       [&](SignedLog&) {
         return std::vector<std::string>{"INVALID signature on entry #3 (" + ts3 + ")",
                                         "BROKEN chain at entry #4 — prev_hash doesn't match entry #3"};
       }},
      {"tampered signed column",
       [](SignedLog& l) { RawExec(l.file, "UPDATE audit_log SET response_json = '{\"ok\":true}' WHERE id = 3"); },
       [&](SignedLog&) { return std::vector<std::string>{"INVALID signature on entry #3 (" + ts3 + ")"}; }},
      {"broken prev_hash",
       [](SignedLog& l) { RawExec(l.file, "UPDATE audit_log SET prev_hash = ? WHERE id = 3",
                                  [](sqlite::Stmt& s) { s.Bind(std::string(64, 'a')); }); },
       [&](SignedLog&) {
         return std::vector<std::string>{"INVALID signature on entry #3 (" + ts3 + ")",
                                         "BROKEN chain at entry #3 — prev_hash doesn't match entry #2"};
       }},
      {"row deleted from the middle", [](SignedLog& l) { RawExec(l.file, "DELETE FROM audit_log WHERE id = 3"); },
       [](SignedLog&) {
         return std::vector<std::string>{"BROKEN chain at entry #4 — prev_hash doesn't match entry #2"};
       }},
      {"head deleted", [](SignedLog& l) { RawExec(l.file, "DELETE FROM audit_log WHERE id = 1"); },
       [](SignedLog&) {
         return std::vector<std::string>{
             "UNANCHORED head: entry #2 carries prev_hash but no predecessor is present — the log was truncated from "
             "the front"};
       }},
      {"tail dropped", [](SignedLog& l) { RawExec(l.file, "DELETE FROM audit_log WHERE id >= 4"); },
       [](SignedLog&) {
         return std::vector<std::string>{
             "TRUNCATED tail: newest row present is #3 but an external witness recorded #5 — 2 row(s) were deleted "
             "from the end of the log"};
       },
       5},
      {"row signed by a foreign key, correctly linked",
       [](SignedLog& l) {
         crypto::KeyPair stranger = NewKey();
         Entry e = Row(6);
         e.prev_hash = LinkHash(l.Read(5).signature);
         e.public_key = stranger.public_key;
         e.nonce = "00000000-0000-4000-8000-000000000006";
         e.policy_hash = std::string(64, 'p');
         e.signature = *SignedRow::Of(e).Sign(stranger.private_key.view());
         RawInsert(l.file, e);
       },
       [](SignedLog&) {
         return std::vector<std::string>{
             "FOREIGN key on entry #6 — signed with a key that is not this host's; a self-consistent chain signed by "
             "an attacker is not evidence"};
       }},
      {"oversized bodies",
       [](SignedLog& l) { RawExec(l.file, "UPDATE audit_log SET arguments_json = ? WHERE id = 2",
                                  [](sqlite::Stmt& s) { s.Bind(std::string(300, 'x')); }); },
       [](SignedLog&) {
         return std::vector<std::string>{
             "OVERSIZED entry #2 (2025-01-31T10:00:02.5Z): signed bodies are 300 bytes, over the 200-byte per-row "
             "verification budget — signature NOT checked"};
       },
       0, 200},
      {"row hidden below the walk",
       [](SignedLog& l) {
         Entry e = Row(0);
         RawInsert(l.file, e, -7);
       },
       [](SignedLog&) {
         return std::vector<std::string>{
             "SHORT READ: examined 5 rows but the table holds 6 — the read stopped early, so the chain verdict covers "
             "only a prefix"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedLog log;
    c.damage(log);
    VerifyResult r = log.Verify(c.witness, c.max_row_bytes);
    EXPECT_THAT(r.problems, ElementsAreArray(c.want(log)));
    EXPECT_FALSE(r.Chained());
    EXPECT_FALSE(r.FullyVerified());
  }
}

TEST(VerifyChain, CountsOfEachFault) {
  SignedLog log;
  RawExec(log.file, "DELETE FROM audit_log WHERE id = 3");
  VerifyResult r = log.Verify(9);
  EXPECT_EQ(r.examined, 4);
  EXPECT_EQ(r.sig_valid, 4);
  EXPECT_EQ(r.links_valid, 2);
  EXPECT_EQ(r.links_broken, 1);
  EXPECT_TRUE(r.truncated_tail);
  EXPECT_EQ(r.witness_id, 9);
}

TEST(VerifyChain, OversizedRowStillHasItsLinkTested) {
  SignedLog log;
  RawExec(log.file, "UPDATE audit_log SET arguments_json = ?, signature = ? WHERE id = 2", [](sqlite::Stmt& s) {
    s.Bind(std::string(300, 'x')).Bind(std::string(128, '0'));
  });
  VerifyResult r = log.Verify(0, 200);
  EXPECT_EQ(r.oversized_rows, 1);
  EXPECT_EQ(r.sig_valid, 4);
  EXPECT_EQ(r.sig_invalid, 0);
  // Row 3 links to row 2's real signature, which was replaced.
  EXPECT_EQ(r.links_broken, 1);
}

TEST(VerifyChain, TruncatedFileIsAReadErrorNotACleanLog) {
  SignedLog log;
  {
    auto db = OpenDB(log.env.Path("data").string());
    ASSERT_TRUE(db.has_value());
    (*db)->SetSigner(log.key.private_key.view(), log.key.public_key, "");
    for (int i = 0; i < 400; ++i) {
      Entry e = Row(7, std::string(2000, 'y'));
      ASSERT_TRUE((*db)->InsertAtomic([e](std::string_view) -> Result<Entry> { return e; }));
    }
    ASSERT_TRUE((*db)->Close());  // checkpoints: everything is in the main file
  }
  fs::resize_file(log.file, fs::file_size(log.file) / 2);
  // Whichever step meets the damage first, the outcome is an error.
  auto verify = [&]() -> Result<VerifyResult> {
    auto db = OpenReadOnly(log.file.string());
    if (!db) return Fail(db.error());
    auto snap = BeginReadSnapshot(**db);
    if (!snap) return Fail(snap.error());
    StaticKeyChecker checker(log.key.public_key);
    auto r = VerifyChainSnapshot(*snap, checker);
    (void)snap->Close();
    (void)(*db)->Close();
    return r;
  };
  auto r = verify();
  ASSERT_FALSE(r.has_value()) << r->examined << " rows examined";
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("malformed"));
}

TEST(VerifyChain, EmptyLogIsNeitherChainedNorVerified) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  auto snap = BeginReadSnapshot(**db);
  ASSERT_TRUE(snap.has_value());
  StaticKeyChecker checker("");
  auto r = VerifyChainSnapshot(*snap, checker);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->examined, 0);
  EXPECT_EQ(r->table_rows, 0);
  EXPECT_THAT(r->problems, IsEmpty());
  EXPECT_FALSE(r->Chained());
  EXPECT_FALSE(r->key_pinned);
  auto sig = snap->NewestSignature();
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(*sig, "");
  EXPECT_TRUE(snap->Close());
  EXPECT_TRUE(snap->Close());  // an ended snapshot closes again without error
  auto counts = VerifyChainCounts(**db);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->verified, 0);
  EXPECT_EQ(counts->broken_at, 0);
  EXPECT_EQ(counts->unchained, 0);
  (void)(*db)->Close();
}

TEST(VerifyAll, SignaturesThenHeadThenPairs) {
  crypto::KeyPair key = NewKey();
  std::vector<Entry> rows;
  std::string prev;
  for (int i = 1; i <= 4; ++i) {
    Entry e = Row(i);
    e.id = i;
    e.public_key = key.public_key;
    if (!prev.empty()) e.prev_hash = LinkHash(prev);
    e.signature = *SignedRow::Of(e).Sign(key.private_key.view());
    prev = e.signature;
    rows.push_back(e);
  }
  VerifyResult clean = VerifyAll(rows, true);
  EXPECT_THAT(clean.problems, IsEmpty());
  EXPECT_TRUE(clean.Chained());
  EXPECT_FALSE(clean.FullyVerified());  // no key was pinned

  std::vector<Entry> damaged(rows.begin() + 1, rows.end());  // head lost
  damaged[1].signature = "";                                 // row 3 unsigned
  VerifyResult r = VerifyAll(damaged, true);
  EXPECT_THAT(r.problems,
              ElementsAre("INVALID signature on entry #3 (2025-01-31T10:00:03.5Z)",
                          "UNANCHORED head: entry #2 carries prev_hash but no predecessor is present — the log was "
                          "truncated from the front",
                          "BROKEN chain at entry #4 — prev_hash doesn't match entry #3"));
  EXPECT_EQ(r.unlinked, 0);

  VerifyResult sigs_only = VerifyAll(damaged, false);
  EXPECT_THAT(sigs_only.problems, ElementsAre("INVALID signature on entry #3 (2025-01-31T10:00:03.5Z)"));
}

TEST(VerifyAll, PairRuleAndLinksOnlyPassDisagreeOnTwoUnlinkedSignedRows) {
  crypto::KeyPair key = NewKey();
  testutil::TempEnv env;
  const fs::path file = env.Path("data/tovra.db");
  {
    auto db = OpenDB(env.Path("data").string());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Close());
  }
  std::vector<Entry> rows;
  for (int i = 1; i <= 2; ++i) {
    Entry e = Row(i);
    e.public_key = key.public_key;
    e.signature = *SignedRow::Of(e).Sign(key.private_key.view());
    RawInsert(file, e);
    e.id = i;
    rows.push_back(e);
  }
  VerifyResult r = VerifyAll(rows, true);
  EXPECT_EQ(r.unlinked, 1);
  EXPECT_THAT(r.problems, IsEmpty());
  EXPECT_FALSE(r.Chained());

  auto db = OpenReadOnly(file.string());
  ASSERT_TRUE(db.has_value());
  auto c = VerifyChainCounts(**db);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->verified, 1);
  EXPECT_EQ(c->broken_at, 2);
  (void)(*db)->Close();
}

TEST(VerifyEntry, OlderRowsVerifyWithoutTheAgentColumns) {
  crypto::KeyPair key = NewKey();
  Entry e = Row(1);
  e.public_key = key.public_key;
  SignedRow old_form = SignedRow::Of(e);
  e.agent_id = "agent-1";
  e.agent_name = "claude";
  e.signature = *old_form.Sign(key.private_key.view());  // signed before the agent columns were
  EXPECT_TRUE(VerifyEntry(e));
  e.session_id = "changed";  // not signed
  EXPECT_TRUE(VerifyEntry(e));
  e.verdict = "deny";
  EXPECT_FALSE(VerifyEntry(e));
  Entry unsigned_row = Row(2);
  EXPECT_FALSE(VerifyEntry(unsigned_row));
  unsigned_row.signature = std::string(128, '0');
  unsigned_row.public_key = "not a key";
  EXPECT_FALSE(VerifyEntry(unsigned_row));
}

TEST(VerifyChain, TailAndForeignKeyHelpers) {
  struct TailCase {
    int64_t newest, witness;
    bool truncated;
  };
  for (const TailCase& c : std::vector<TailCase>{{5, 5, false}, {5, 8, true}, {5, 0, false}, {0, -1, false}}) {
    VerifyResult r;
    CheckTail(r, c.newest, c.witness);
    EXPECT_EQ(r.truncated_tail, c.truncated) << c.newest << " " << c.witness;
    EXPECT_EQ(r.witness_id, c.witness);
    EXPECT_EQ(r.problems.size(), c.truncated ? 1u : 0u);
  }
  VerifyResult r;
  CheckTail(r, 5, 8);
  EXPECT_EQ(r.problems[0],
            "TRUNCATED tail: newest row present is #5 but an external witness recorded #8 — 3 row(s) were deleted from "
            "the end of the log");

  EXPECT_FALSE(IsForeignKey("", "k"));
  EXPECT_FALSE(IsForeignKey("k", ""));
  EXPECT_FALSE(IsForeignKey(" k\n", "k"));
  EXPECT_TRUE(IsForeignKey("k1", "k2"));
}

TEST(VerifyChain, LinksOnlyPass) {
  SignedLog log;
  {
    auto db = OpenReadOnly(log.file.string());
    ASSERT_TRUE(db.has_value());
    auto c = VerifyChainCounts(**db);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->verified, 5);
    EXPECT_EQ(c->broken_at, 0);
    (void)(*db)->Close();
  }
  RawExec(log.file, "DELETE FROM audit_log WHERE id = 1");
  {
    auto db = OpenReadOnly(log.file.string());
    auto c = VerifyChainCounts(**db);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->verified, 0);
    EXPECT_EQ(c->broken_at, 2);
    (void)(*db)->Close();
  }
  RawExec(log.file, "DROP TABLE audit_log");
  {
    auto db = OpenReadOnly(log.file.string());
    auto c = VerifyChainCounts(**db);
    ASSERT_FALSE(c.has_value());
    EXPECT_THAT(c.error().Text(), ::testing::StartsWith("query chain: "));
    (void)(*db)->Close();
  }
}

// Waits for a background run's callback.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ChainStatus> seen;
  ChainStatusCallback Callback() {
    return [this](const ChainStatus& s) {
      std::lock_guard l(mu);
      seen.push_back(s);
      cv.notify_all();
    };
  }
  ChainStatus Wait(size_t n) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return seen.size() >= n; }));
    return seen.empty() ? ChainStatus{} : seen.back();
  }
};

TEST(ChainVerification, BackgroundRunLatchesOnAResult) {
  SignedLog log;
  auto db = OpenDB(log.env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(GetChainStatus(**db).attempts, 0);
  EXPECT_FALSE(RetryChainVerificationIfFailed(**db));
  Waiter w;
  StartChainVerification(**db, w.Callback());
  ChainStatus s = w.Wait(1);
  EXPECT_TRUE(s.computed);
  EXPECT_FALSE(s.err.has_value());
  EXPECT_EQ(s.verified, 5);
  EXPECT_EQ(s.attempts, 1);
  EXPECT_NE(s.started_at, std::chrono::system_clock::time_point{});
  EXPECT_GE(s.computed_at, s.started_at);
  EXPECT_EQ(GetChainStatus(**db).verified, 5);
  // Latched: nothing more starts and the second callback is never called.
  StartChainVerification(**db, w.Callback());
  EXPECT_FALSE(RetryChainVerificationIfFailed(**db, w.Callback()));
  EXPECT_EQ(GetChainStatus(**db).attempts, 1);
  ASSERT_TRUE((*db)->Close());
  EXPECT_EQ(w.seen.size(), 1u);
}

TEST(ChainVerification, FailedRunCanBeRetried) {
  SignedLog log;
  auto db = OpenDB(log.env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  RawExec(log.file, "ALTER TABLE audit_log RENAME TO audit_log_aside");
  Waiter w;
  StartChainVerification(**db, w.Callback());
  ChainStatus s = w.Wait(1);
  EXPECT_TRUE(s.computed);
  ASSERT_TRUE(s.err.has_value());
  EXPECT_THAT(s.err->Text(), ::testing::StartsWith("query chain: "));
  RawExec(log.file, "ALTER TABLE audit_log_aside RENAME TO audit_log");
  EXPECT_TRUE(RetryChainVerificationIfFailed(**db, w.Callback()));
  s = w.Wait(2);
  EXPECT_FALSE(s.err.has_value());
  EXPECT_EQ(s.verified, 5);
  EXPECT_EQ(s.attempts, 2);
  ASSERT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace tovra::audit
