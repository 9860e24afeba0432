#include "internal/audit/proxy_logger.h"

#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/builders.h"
#include "internal/audit/db.h"
#include "internal/audit/lineage.h"
#include "internal/audit/queries.h"
#include "internal/audit/verify.h"
#include "internal/crypto/device_key.h"
#include "internal/testutil/temp_env.h"

namespace tovra::audit {
namespace {

using ::testing::IsEmpty;

crypto::KeyPair NewKey() {
  auto k = crypto::GenerateKeyPair();
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

LogOpts Message(int n) {
  LogOpts o;
  o.server_name = "api.example.com";
  o.direction = "request";
  o.method = "POST /v1/messages";
  o.tool_name = "Bash";
  o.arguments_json = R"({"cmd":"ls && rm -rf <x>"})";
  o.verdict = "allow";
  o.risk_score = 0;
  o.process_pid = n;
  o.platform = "claude-code";
  o.model = "m1";
  return o;
}

TEST(ProxyLogger, SignsAndLinksItsOwnRows) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  crypto::KeyPair key = NewKey();
  Logger logger(*db, key.private_key.view(), key.public_key, crypto::CanonicalMap{{"mode", "enforce"}});
  EXPECT_EQ(logger.policy_hash(), crypto::SHA256Hex(R"({"mode":"enforce"})"));

  LogOpts first = Message(0);
  logger.Log(first);
  LogOpts second = Message(77);
  second.compliance_refs = {"SOC2-CC6.1"};
  second.score_decomposition = {{"b", "2"}, {"a", R"({"x":1})"}};
  second.confidence_band = "";
  logger.Log(second);
  auto rows = GetAll(**db);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  const Entry& a = (*rows)[0];
  const Entry& b = (*rows)[1];
  EXPECT_EQ(a.prev_hash, "");
  EXPECT_EQ(b.prev_hash, LinkHash(a.signature));
  EXPECT_EQ(a.public_key, key.public_key);
  EXPECT_EQ(a.policy_hash, logger.policy_hash());
  EXPECT_EQ(a.nonce.size(), 36u);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_EQ(a.timestamp.size(), std::string_view("2025-03-04T05:06:07.250Z").size());
  EXPECT_EQ(a.timestamp[19], '.');
  EXPECT_EQ(a.risk_score, 0);
  EXPECT_FALSE(a.process_pid.has_value());
  EXPECT_FALSE(a.compliance_refs.has_value());
  EXPECT_FALSE(a.message_id.has_value());
  EXPECT_FALSE(a.tool_use_id.has_value());
  EXPECT_FALSE(a.parent_session_id.has_value());
  EXPECT_EQ(b.process_pid, 77);
  EXPECT_EQ(b.compliance_refs, R"(["SOC2-CC6.1"])");
  EXPECT_EQ(b.score_decomposition, R"({"a":{"x":1},"b":2})");
  EXPECT_EQ(b.confidence_band, "");
  EXPECT_EQ(b.arguments_json, R"({"cmd":"ls && rm -rf <x>"})");

  VerifyResult r = VerifyAll(*rows, true);
  EXPECT_THAT(r.problems, IsEmpty());
  EXPECT_TRUE(r.Chained());
  EXPECT_EQ(logger.SignFailures(), 0);
  (void)(*db)->Close();
}

TEST(ProxyLogger, UnsignableRowsAreStillWrittenAndCounted) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  Logger logger(*db, "not a key", "pub", crypto::CanonicalMap{{"bad", std::nan("")}});
  EXPECT_EQ(logger.policy_hash(), crypto::SHA256Hex("{}"));
  logger.Log(Message(1));
  logger.Log(Message(2));
  auto rows = GetAll(**db);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].signature, "");
  EXPECT_EQ((*rows)[1].prev_hash, "");  // nothing to link to after an unsigned row
  EXPECT_EQ(logger.SignFailures(), 2);
  (void)(*db)->Close();
}

TEST(ProxyLogger, WithoutADatabaseNothingHappens) {
  Logger logger(nullptr, "", "", {});
  logger.Log(Message(1));
  logger.RecordRelationship("p", "c", 1, "task", 0.5, "sig");
  logger.RecordSpawnEvent("t", "p", "a", "c", 0.5, "s", "Task", "srv", "{}");
  EXPECT_EQ(logger.SignFailures(), 0);
}

TEST(ProxyLogger, SideTables) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  Logger logger(*db, "", "", {});
  logger.RecordRelationship("parent", "child", 2, "task", 0.7, "pattern-1");
  logger.RecordSpawnEvent("2025-01-01T00:00:00.000Z", "pattern-1", "parent", "child", 0.7, "task", "Task", "srv",
                          "{}");
  auto rels = (*db)->GetAllRelationships();
  ASSERT_TRUE(rels.has_value());
  ASSERT_EQ(rels->size(), 1u);
  EXPECT_EQ((*rels)[0].depth, 2);
  EXPECT_EQ((*rels)[0].signal_type, "pattern-1");
  auto spawns = (*db)->GetAllSpawnEvents();
  ASSERT_TRUE(spawns.has_value());
  ASSERT_EQ(spawns->size(), 1u);
  EXPECT_EQ((*spawns)[0].spawn_type, "task");
  EXPECT_DOUBLE_EQ((*spawns)[0].confidence, 0.7);
  EXPECT_EQ((*spawns)[0].server_name, "srv");
  (void)(*db)->Close();
}

// Rows from several components and threads at once form one clean chain.
TEST(ProxyLogger, ManyProducersOneVerifiedChain) {
  testutil::TempEnv env;
  auto db = OpenDB(env.Path("data").string());
  ASSERT_TRUE(db.has_value());
  crypto::KeyPair host = NewKey();
  (*db)->SetSigner(host.private_key.view(), host.public_key, std::string(64, 'c'));
  Logger logger(*db, host.private_key.view(), host.public_key, {});
  constexpr int kPerThread = 150;
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) logger.Log(Message(i));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      auto e = ApprovalEntry({.type = "APPROVAL_REQUESTED", .request_id = std::to_string(i)});
      ASSERT_TRUE(e.has_value());
      ASSERT_TRUE((*db)->InsertAtomic([row = *e](std::string_view) -> Result<Entry> { return row; }));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      auto e = HookCoverageEntry({.type = "HOOK_COVERAGE_GAP_OPENED", .session_id = "s", .uncovered_calls = i});
      ASSERT_TRUE(e.has_value());
      ASSERT_TRUE((*db)->InsertAtomic([row = *e](std::string_view) -> Result<Entry> { return row; }));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      auto e = AgentIdentTreeLiveEntry({.type = "AGENT_IDENT_TREE_LIVE", .trigger = "hook_frame", .root_pid = i});
      ASSERT_TRUE(e.has_value());
      if (i % 10 == 0) {
        ASSERT_TRUE((*db)->InsertAtomicSync([row = *e](std::string_view) -> Result<Entry> { return row; }));
      } else {
        ASSERT_TRUE((*db)->InsertAtomic([row = *e](std::string_view) -> Result<Entry> { return row; }));
      }
    }
  });
  threads.clear();
  ASSERT_TRUE((*db)->Close());

  auto ro = OpenReadOnly(env.Path("data/tovra.db").string());
  ASSERT_TRUE(ro.has_value());
  auto snap = BeginReadSnapshot(**ro);
  ASSERT_TRUE(snap.has_value());
  StaticKeyChecker checker(host.public_key);
  auto r = VerifyChainSnapshot(*snap, checker);
  ASSERT_TRUE(r.has_value());
  CheckTail(*r, snap->NewestID(), 4 * kPerThread);
  EXPECT_THAT(r->problems, IsEmpty());
  EXPECT_EQ(r->examined, 4 * kPerThread);
  EXPECT_TRUE(r->FullyVerified());
  (void)snap->Close();
  (void)(*ro)->Close();
}

}  // namespace
}  // namespace tovra::audit
