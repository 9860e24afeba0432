#include "internal/dashboard/audit_chain.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/verify.h"
#include "internal/json/document.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/stmt.h"
#include "internal/testutil/temp_env.h"

namespace tovra::dashboard {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

audit::Entry Row() {
  audit::Entry e;
  e.timestamp = "2025-01-31T23:59:59Z";
  e.server_name = "test";
  e.direction = "event";
  e.method = "m";
  e.verdict = "observed";
  return e;
}

audit::RowBuilder Fixed(audit::Entry e) {
  return [e](std::string_view) -> Result<audit::Entry> { return e; };
}

// A std::ostream whose text can be read while another thread writes it.
class SharedOut : public std::ostream {
 public:
  SharedOut() : std::ostream(&buf_) {}
  std::string Text() {
    std::lock_guard lock(buf_.mu);
    return buf_.text;
  }

 private:
  struct Buf : std::streambuf {
    std::mutex mu;
    std::string text;
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mu);
        text.push_back(static_cast<char>(c));
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
  } buf_;
};

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::string Verdict(audit::DB* db) {
  auto doc = json::ParseOwned(AuditIntegrityJSON(db)).value();
  return std::string(doc.Root().Find("status")->String());
}

// Every verification query fails while the table is renamed away.
void RenameLog(audit::DB& db, bool away) {
  auto lease = db.pool().Acquire().value();
  const char* sql = away ? "ALTER TABLE audit_log RENAME TO audit_log_away" : "ALTER TABLE audit_log_away RENAME TO audit_log";
  ASSERT_TRUE(sqlite::Exec(lease.get(), sql).has_value());
}

class AuditChainTest : public ::testing::Test {
 protected:
  std::shared_ptr<audit::DB> Open(bool signed_rows) {
    db_ = audit::OpenDB(env_.Path("data").string()).value();
    if (signed_rows) {
      const auto key = crypto::GenerateKeyPair().value();
      db_->SetSigner(key.private_key.view(), key.public_key, "");
    }
    return db_;
  }
  ~AuditChainTest() override {
    if (db_) (void)db_->Close();
  }

  testutil::TempEnv env_;
  std::shared_ptr<audit::DB> db_;
  SharedOut err_;
};

TEST_F(AuditChainTest, VerdictsOfFinishedRuns) {
  struct Case {
    std::string name;
    bool signed_rows;
    int rows;
    std::string want;
    std::string warning;
  };
  const Case cases[] = {
      {"empty", true, 0, "empty", ""},
      {"verified", true, 3, "verified", ""},
      {"unchained", false, 2, "unchained",
       "no hash chain on this log: rows are unsigned, so tamper-evidence does NOT hold. Enable local audit signing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempEnv env;
    auto db = audit::OpenDB(env.Path("data").string()).value();
    if (c.signed_rows) {
      const auto key = crypto::GenerateKeyPair().value();
      db->SetSigner(key.private_key.view(), key.public_key, "");
    }
    for (int i = 0; i < c.rows; ++i) (void)db->InsertAtomicSync(Fixed(Row())).value();
    EXPECT_EQ(Verdict(db.get()), "verifying");
    AuditChain chain({.db = db, .err = &err_});
    chain.StartVerification();
    ASSERT_TRUE(Eventually([&] { return audit::GetChainStatus(*db).computed; }));
    auto doc = json::ParseOwned(AuditIntegrityJSON(db.get())).value();
    json::Value v = doc.Root();
    EXPECT_EQ(v.Find("status")->String(), c.want);
    EXPECT_TRUE(v.Find("verified_entries").has_value());
    EXPECT_TRUE(v.Find("unchained_entries").has_value());
    EXPECT_TRUE(v.Find("computed_at").has_value());
    if (c.want == "empty") {
      EXPECT_EQ(v.Find("verified_entries")->Int64().value(), 0);
      EXPECT_EQ(v.Find("unchained_entries")->Int64().value(), 0);
    }
    if (!c.warning.empty()) {
      EXPECT_EQ(v.Find("warning")->String(), c.warning);
    } else {
      EXPECT_FALSE(v.Find("warning").has_value());
    }
    ASSERT_TRUE(db->Close().has_value());
  }
  EXPECT_EQ(Verdict(nullptr), "unavailable");
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(AuditChainTest, ThreeFailuresThenTheFinalWarningAndNoFourthRun) {
  auto db = Open(true);
  RenameLog(*db, true);
  AuditChain chain({.db = db, .err = &err_, .retry_wait = 20ms});
  chain.StartVerification();
  ASSERT_TRUE(Eventually([&] { return err_.Text().find("has failed 3 times") != std::string::npos; }));
  std::this_thread::sleep_for(100ms);
  const std::string text = err_.Text();
  EXPECT_THAT(text, HasSubstr("Warning: audit chain verification failed (attempt 1): "));
  EXPECT_THAT(text, HasSubstr("Warning: audit chain verification failed (attempt 2): "));
  EXPECT_THAT(text, HasSubstr("Warning: audit chain verification failed (attempt 3): "));
  EXPECT_THAT(text, Not(HasSubstr("(attempt 4)")));
  EXPECT_THAT(text, HasSubstr("Warning: audit chain verification has failed 3 times; /api/status will report "
                              "status=error until the daemon restarts. Run `tovra audit verify` for a foreground "
                              "answer.\n"));
  EXPECT_EQ(audit::GetChainStatus(*db).attempts, 3);
  auto doc = json::ParseOwned(AuditIntegrityJSON(db.get())).value();
  EXPECT_EQ(doc.Root().Find("status")->String(), "error");
  EXPECT_FALSE(doc.Root().Find("error")->String().empty());
  RenameLog(*db, false);
}

TEST_F(AuditChainTest, AnErrorFollowedByASuccessfulRetryTakesTheRetrysVerdict) {
  auto db = Open(true);
  (void)db->InsertAtomicSync(Fixed(Row())).value();
  RenameLog(*db, true);
  AuditChain chain({.db = db, .err = &err_, .retry_wait = 300ms});
  chain.StartVerification();
  ASSERT_TRUE(Eventually([&] { return audit::GetChainStatus(*db).computed; }));
  EXPECT_EQ(Verdict(db.get()), "error");
  RenameLog(*db, false);
  ASSERT_TRUE(Eventually([&] { return audit::GetChainStatus(*db).attempts == 2 && Verdict(db.get()) != "error"; }));
  ASSERT_TRUE(Eventually([&] { return Verdict(db.get()) == "verified"; }));
  EXPECT_THAT(err_.Text(), Not(HasSubstr("(attempt 2)")));
}

TEST_F(AuditChainTest, StoppingDuringTheRetryWaitStartsNoFurtherRun) {
  auto db = Open(true);
  RenameLog(*db, true);
  AuditChain chain({.db = db, .err = &err_, .retry_wait = std::chrono::hours(1)});
  chain.StartVerification();
  ASSERT_TRUE(Eventually([&] { return !err_.Text().empty(); }));
  const auto started = std::chrono::steady_clock::now();
  chain.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  chain.Stop();
  EXPECT_EQ(audit::GetChainStatus(*db).attempts, 1);
  RenameLog(*db, false);
}

TEST_F(AuditChainTest, TheHandoffRowHoldsThePayloadAndIsFoundAgain) {
  auto db = Open(true);
  AuditChain chain({.db = db, .err = &err_});
  const audit::HandoffRowPayload p{"-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----\n", "bind-1", "cadence"};
  ASSERT_TRUE(chain.AppendDeviceKeyHandoff(p).has_value());
  EXPECT_TRUE(chain.HasDeviceKeyHandoff("bind-1", p.new_pubkey).value());
  EXPECT_FALSE(chain.HasDeviceKeyHandoff("bind-2", p.new_pubkey).value());
  const std::vector<audit::Entry> recent = db->Recent(1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].method, "device_key_rotated");
  ASSERT_TRUE(recent[0].arguments_json.has_value());
  EXPECT_EQ(*recent[0].arguments_json, audit::EncodeHandoffPayload(p));
  EXPECT_FALSE(recent[0].signature.empty());
}

TEST_F(AuditChainTest, SwappingInAnEmptyKeyLeavesTheSignerFailed) {
  auto db = Open(true);
  AuditChain chain({.db = db, .policy_hash = "ab", .err = &err_});
  EXPECT_EQ(db->SignerState().first, "installed");
  chain.SwapSigner(crypto::KeyPair{});
  EXPECT_EQ(db->SignerState().first, "failed");
  chain.SwapSigner(crypto::GenerateKeyPair().value());
  EXPECT_EQ(db->SignerState().first, "installed");
}

TEST(AuditChainWithoutStore, RefusesTheRotationCalls) {
  AuditChain chain({});
  chain.StartVerification();
  chain.StartStatsRefresh();
  EXPECT_FALSE(chain.AppendDeviceKeyHandoff({}).has_value());
  EXPECT_FALSE(chain.HasDeviceKeyHandoff("b", "k").has_value());
}

}  // namespace
}  // namespace tovra::dashboard
