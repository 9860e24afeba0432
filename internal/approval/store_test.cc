#include "internal/approval/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/approval/digest.h"
#include "internal/crypto/ed25519.h"
#include "internal/testutil/temp_env.h"

namespace tovra::approval {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

std::shared_ptr<RecordSigner> TestSigner() {
  auto seed = crypto::GenerateEd25519Seed();
  std::string s(seed->view());
  auto pub = crypto::Ed25519PublicFromSeed(s);
  return std::make_shared<Ed25519RecordSigner>(s + *pub, *pub);
}

// Runs SQL on the file directly, as someone editing it on disk would.
void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(db);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.Path("ProgramData/Tovra").string();
    auto db = DB::Open(dir_, clk_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    db_->SetRecordSigner(TestSigner());
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }
  HeldRow Row(std::string id, std::chrono::seconds ttl = 60s) {
    HeldRow r;
    r.ID = id;
    r.HoldID = "h-" + id;
    r.Session = "s";
    r.Harness = "claude-code";
    r.Tool = "Bash";
    r.ArgumentsJSON = "{}";
    r.ConsoleUser = "alice";
    r.RuleID = "rule";
    r.PolicyHash = "pack:1";
    r.Digest = "d-" + id;
    r.GrantKey = "g-" + id;
    r.DedupKey = "k-" + id;
    r.Nonce = "n";
    r.Challenge = "c";
    r.CreatedAt = clk_.Now().wall;
    r.ExpiresAt = r.CreatedAt + ttl;
    return r;
  }
  std::string Path() const { return dir_ + "/approvals.db"; }

  testutil::TempEnv env_;
  clock::Fake clk_{system_clock::time_point(std::chrono::seconds(1800000000))};
  std::string dir_;
  std::shared_ptr<DB> db_;
};

TEST_F(StoreTest, FileIsOwnerOnlyWAL) {
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  sqlite3_close(raw);
}

TEST_F(StoreTest, MigratesAnOlderFile) {
  (void)db_->Close();
  db_.reset();
  const std::string old = env_.Path("old").string();
  ::mkdir(old.c_str(), 0700);
  RawExec(old + "/approvals.db",
          "CREATE TABLE approval_requests (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, agent_name TEXT NOT NULL, "
          "tool_name TEXT NOT NULL, arguments_json TEXT NOT NULL DEFAULT '', server_name TEXT NOT NULL, risk_score "
          "INTEGER, risk_level TEXT, status TEXT NOT NULL DEFAULT 'pending', decision_by TEXT, decision_sig TEXT, "
          "created_at TEXT NOT NULL, decided_at TEXT, expires_at TEXT NOT NULL);"
          "INSERT INTO approval_requests (id, agent_id, agent_name, tool_name, server_name, created_at, expires_at) "
          "VALUES ('x', 'a', 'n', 't', 'local', '2020-01-01T00:00:00Z', '2020-01-01T01:00:00Z');");
  {
    auto ro = DB::OpenReadOnly(old, clk_);
    ASSERT_TRUE(ro);
    auto out = (*ro)->HeldOutcomes(system_clock::time_point{}, 0);
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_EQ(out->list.size(), 1u);
    EXPECT_FALSE(out->list[0].Held);
    EXPECT_EQ(out->list[0].RuleID, "");
    EXPECT_NE(out->list[0].CreatedAt, system_clock::time_point{});  // RFC 3339 fallback
    ASSERT_FALSE(*(*ro)->HasColumn("digest"));  // read-only migrates nothing
    (void)(*ro)->Close();
  }
  for (int round = 0; round < 2; ++round) {
    auto db = DB::Open(old, clk_);
    ASSERT_TRUE(db) << db.error().Text();
    for (const char* c : {"dedup_key", "digest", "record_sig", "expired_then", "rule_id"}) {
      EXPECT_TRUE(*(*db)->HasColumn(c)) << c;
    }
    auto got = (*db)->Get("x");
    ASSERT_TRUE(got && *got);
    (void)(*db)->Close();
  }
}

TEST_F(StoreTest, TwoProcessesOpenOneNewFile) {
  const std::string fresh = env_.Path("fresh").string();
  pid_t kids[2];
  for (pid_t& k : kids) {
    k = fork();
    if (k == 0) {
      auto db = DB::Open(fresh);
      _exit(db ? 0 : 1);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(DB::OpenReadOnly(env_.Path("missing").string(), clk_).has_value());
  EXPECT_FALSE(std::filesystem::exists(env_.Path("missing/approvals.db")));
}

TEST_F(StoreTest, LegacyDedupCapDecideAndPurge) {
  auto a = db_->CreateIfAbsent("ag", "n", "t", "{}", "local", std::nullopt, std::nullopt, 3600, "k");
  ASSERT_TRUE(a && a->created);
  auto b = db_->CreateIfAbsent("ag", "n", "t", "{}", "local", std::nullopt, std::nullopt, 3600, "k");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->created);
  EXPECT_FALSE(b->req);

  auto approve = db_->Decide(a->req->ID, true, "dash", "sig");
  ASSERT_FALSE(approve);
  EXPECT_TRUE(Is(approve.error(), kErrApproveNeedsPresence));
  ASSERT_TRUE(db_->Decide(a->req->ID, false, "dash", "sig"));
  auto again = db_->Decide(a->req->ID, false, "dash", "sig");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "approval " + a->req->ID + " is not pending (already decided or expired)");
  EXPECT_FALSE(db_->Decide("nope", false, "d", "s"));
  ASSERT_TRUE(db_->InsertHeld(Row("held")));
  auto owned = db_->Decide("held", false, "d", "s");
  ASSERT_FALSE(owned);
  EXPECT_TRUE(Is(owned.error(), kErrOwnedByBroker));
  EXPECT_EQ(owned.error().Text(), std::string("approval held: ") + std::string(kErrOwnedByBroker.text));

  auto c = db_->CreateIfAbsent("ag", "n", "t", "{}", "local", std::nullopt, std::nullopt, 3600, "k");
  ASSERT_TRUE(c && c->created);  // the first one is no longer pending

  // The cap counts legacy and held pending rows together.
  for (int i = 0; i < 198; ++i) ASSERT_TRUE(db_->Create("ag", "n", "t", "{}", "local", 5, "low", 3600));
  auto full = db_->CreateIfAbsent("ag", "n", "t", "{}", "local", std::nullopt, std::nullopt, 3600, "k2");
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), kErrQueueAtCapacity));
  EXPECT_TRUE(db_->Create("ag", "n", "t", "{}", "local", std::nullopt, std::nullopt, 3600));
  auto held_full = db_->InsertHeld(Row("held2"));
  ASSERT_FALSE(held_full);
  EXPECT_TRUE(Is(held_full.error(), kErrQueueAtCapacity));

  // 31 days on, the denied row is purged; pending rows stay at any age.
  clk_.Advance(31 * 24h);
  RawExec(Path(), "UPDATE approval_requests SET status = 'expired' WHERE agent_id = 'ag' AND status = 'pending'");
  auto d = db_->CreateIfAbsent("ag2", "n", "t", "{}", "local", std::nullopt, std::nullopt, 3600, "k3");
  ASSERT_TRUE(d && d->created);
  auto gone = db_->Get(a->req->ID);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto pending_held = db_->GetHeld("held");
  ASSERT_TRUE(pending_held && *pending_held);
}

TEST_F(StoreTest, CountsMoveDueRowsAndNameUnknownStatuses) {
  ASSERT_TRUE(db_->Create("a", "n", "t", "{}", "local", std::nullopt, std::nullopt, 10));
  ASSERT_TRUE(db_->Create("a", "n", "t", "{}", "local", std::nullopt, std::nullopt, 3600));
  ASSERT_TRUE(db_->InsertHeld(Row("h")));
  clk_.Advance(20s);
  RawExec(Path(), "INSERT INTO approval_requests (id, agent_id, agent_name, tool_name, server_name, status, "
                  "created_at, expires_at) VALUES ('w', 'a', 'n', 't', 'x', 'weird', 'a', 'b')");
  auto c = db_->StatusCounts();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Pending, 2);
  EXPECT_EQ(c->Expired, 1);
  EXPECT_EQ(c->Unknown, 1);
  EXPECT_EQ(c->UnknownStatuses, std::vector<std::string>{"weird"});
}

TEST_F(StoreTest, HeldDecisionsTransitionsAndLabels) {
  HeldRow bad = Row("x");
  bad.GrantKey.clear();
  EXPECT_EQ(db_->InsertHeld(bad).error().Text(), "insert held row: id, digest and grant key are required");
  ASSERT_TRUE(db_->InsertHeld(Row("a")));
  const TimePoint now = clk_.Now().wall;
  HeldDecision d{"a", "d-a", "approved", "alice", "se_user_presence", "", "", "", now, ""};
  EXPECT_TRUE(Is(db_->DecideHeld(d).error(), kErrApproveNeedsPresence));
  d.Proof = std::string(1369, 'A');
  EXPECT_EQ(db_->DecideHeld(d).error().Text(), "decide held: proof over 1024 bytes");
  d.Proof = std::string(1368, 'A');
  d.Digest = "wrong";
  EXPECT_FALSE(*db_->DecideHeld(d));
  d.Digest = "d-a";
  EXPECT_TRUE(*db_->DecideHeld(d));
  EXPECT_FALSE(*db_->DecideHeld(d));  // a second decision
  EXPECT_EQ(*db_->VerifiedHeldStatus("a"), "approved");
  EXPECT_TRUE(db_->IsApproved("a"));

  EXPECT_EQ(db_->TransitionHeld({"a", "d-a", {"approved"}, "denied", "", now}).error().Text(),
            "transition held: \"denied\" is not a transition target");
  EXPECT_EQ(db_->TransitionHeld({"a", "d-a", {"approved"}, "cancelled", "", now}).error().Text(),
            "transition held: cancelled needs a reason");
  EXPECT_FALSE(db_->TransitionHeld({"a", "d-a", {}, "consumed", "", now}));
  EXPECT_FALSE(db_->TransitionHeld({"a", "d-a", {"a", "b", "c", "d"}, "consumed", "", now}));
  EXPECT_FALSE(*db_->TransitionHeld({"none", "d", {"approved"}, "consumed", "", now}));
  ASSERT_TRUE(*db_->TransitionHeld({"a", "d-a", {"approved"}, "consumed", "", now + 5s}));
  auto rec = db_->GetHeld("a");
  EXPECT_EQ((*rec)->DecidedAt, FormatTime(now));  // the approval's time is kept
  EXPECT_EQ(*db_->VerifiedHeldStatus("a"), "consumed");
  EXPECT_FALSE(db_->IsApproved("a"));

  // A decision at or after the expiry does not apply.
  ASSERT_TRUE(db_->InsertHeld(Row("late", 1s)));
  EXPECT_FALSE(*db_->DecideHeld({"late", "d-late", "denied", "alice", "", "", "", "", now + 1s, ""}));

  ASSERT_TRUE(db_->InsertHeld(Row("e")));
  EXPECT_FALSE(*db_->SetExpiryOutcome("e", "d-e", "ran"));  // not expired yet
  ASSERT_TRUE(*db_->TransitionHeld({"e", "d-e", {"pending"}, "expired", "", now}));
  EXPECT_TRUE(*db_->SetExpiryOutcome("e", "d-e", "unknown"));
  EXPECT_TRUE(*db_->SetExpiryOutcome("e", "d-e", "ran"));
  EXPECT_FALSE(*db_->SetExpiryOutcome("e", "d-e", "unknown"));
  EXPECT_EQ(db_->SetExpiryOutcome("e", "d-e", "maybe").error().Text(),
            "set expiry outcome: \"maybe\" is not an expired_then value");
  EXPECT_TRUE(Is(db_->VerifiedHeldStatus(
                         (*db_->Create("a", "n", "t", "{}", "local", std::nullopt, std::nullopt, 60)).ID)
                     .error(),
                 kErrNotBrokerRow));
}

TEST_F(StoreTest, TamperedRowsAreNotBelieved) {
  const TimePoint now = clk_.Now().wall;
  for (const char* id : {"deny", "nullsig", "approve", "wrongsig", "pend"}) ASSERT_TRUE(db_->InsertHeld(Row(id)));
  ASSERT_TRUE(*db_->DecideHeld({"deny", "d-deny", "denied", "alice", "", "", "", "", now, ""}));
  ASSERT_TRUE(*db_->DecideHeld({"nullsig", "d-nullsig", "denied", "alice", "", "", "", "", now, ""}));
  ASSERT_TRUE(*db_->DecideHeld({"approve", "d-approve", "approved", "alice", "m", "cHJvb2Y=", "", "", now, ""}));
  ASSERT_TRUE(*db_->DecideHeld({"wrongsig", "d-wrongsig", "denied", "alice", "", "", "", "", now, ""}));
  RawExec(Path(), "UPDATE approval_requests SET status = 'approved', proof = 'eA==' WHERE id = 'deny';"
                  "UPDATE approval_requests SET record_sig = NULL WHERE id = 'nullsig';"
                  "UPDATE approval_requests SET proof = NULL WHERE id = 'approve';"
                  "UPDATE approval_requests SET record_sig = (SELECT record_sig FROM approval_requests WHERE id = "
                  "'approve') WHERE id = 'wrongsig';");
  for (const char* id : {"deny", "nullsig", "approve", "wrongsig"}) {
    auto st = db_->VerifiedHeldStatus(id);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(Is(st.error(), kErrRecordSigInvalid)) << id;
    EXPECT_FALSE(db_->IsApproved(id));
  }
  db_->SetRecordSigner(nullptr);
  EXPECT_EQ(*db_->VerifiedHeldStatus("pend"), "pending");
}

TEST_F(StoreTest, OrphanSweepCancelsHeldRowsOnly) {
  const TimePoint now = clk_.Now().wall;
  ASSERT_TRUE(db_->InsertHeld(Row("o1")));
  ASSERT_TRUE(db_->InsertHeld(Row("o2")));
  ASSERT_TRUE(db_->InsertHeld(Row("done")));
  ASSERT_TRUE(*db_->DecideHeld({"done", "d-done", "denied", "alice", "", "", "", "", now, ""}));
  auto legacy = db_->Create("a", "n", "t", "{}", "local", std::nullopt, std::nullopt, 60);

  auto signer = TestSigner();
  db_->SetRecordSigner(nullptr);
  EXPECT_FALSE(db_->CancelOrphanedHolds(now));
  EXPECT_EQ((*db_->GetHeld("o1"))->Status, "pending");  // nothing changed

  db_->SetRecordSigner(signer);
  auto ids = db_->CancelOrphanedHolds(now);
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(*db_->VerifiedHeldStatus("o1"), "cancelled");
  EXPECT_EQ((*db_->GetHeld("o2"))->Reason, "daemon_restart");
  EXPECT_EQ((*db_->Get(legacy->ID))->Status, "pending");
}

TEST_F(StoreTest, OutcomesAreBoundedAndParsed) {
  RawExec(Path(),
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20005) "
          "INSERT INTO approval_requests (id, agent_id, agent_name, tool_name, server_name, status, created_at, "
          "expires_at, hold_id, rule_id, match_class) SELECT 'r' || i, 'a', 'n', 't', 'hook', 'consumed', "
          "'2027-01-15T08:00:00.000000000Z', '2027-01-15T08:01:00.000000000Z', 'h', 'rule', 'literal' FROM n");
  auto out = db_->HeldOutcomes(system_clock::time_point{}, 0);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->list.size(), 20000u);
  EXPECT_TRUE(out->truncated);
  for (int limit : {-5, 50000}) EXPECT_EQ(db_->HeldOutcomes(system_clock::time_point{}, limit)->list.size(), 20000u);
  RawExec(Path(), "DELETE FROM approval_requests WHERE id IN ('r1', 'r2', 'r3', 'r4', 'r5')");
  out = db_->HeldOutcomes(system_clock::time_point{}, 20000);
  EXPECT_FALSE(out->truncated);
  EXPECT_TRUE(out->list[0].Held);
  EXPECT_EQ(out->list[0].MatchClass, "literal");
  EXPECT_EQ(out->list[0].Bucket(), "allow");
  EXPECT_EQ(FormatTime(out->list[0].ExpiresAt), "2027-01-15T08:01:00.000000000Z");
}

TEST(Outcome, Buckets) {
  const auto now = system_clock::time_point(std::chrono::seconds(100));
  struct Case {
    std::string status;
    TimePoint expires;
    std::string bucket, at;
  };
  const std::vector<Case> cases = {
      {"denied", {}, "deny", "deny"},
      {"pending", now - 1s, "open", "expired"},
      {"pending", {}, "open", "open"},
      {"approved", {}, "open", "open"},
      {"consumed", {}, "allow", "allow"},
      {"cancelled", {}, "cancelled", "cancelled"},
      {"odd", {}, "other", "other"},
  };
  for (const Case& c : cases) {
    Outcome o;
    o.Status = c.status;
    o.ExpiresAt = c.expires;
    EXPECT_EQ(o.Bucket(), c.bucket) << c.status;
    EXPECT_EQ(o.BucketAt(now), c.at) << c.status;
  }
}

}  // namespace
}  // namespace tovra::approval
