#include "internal/packlife/active_pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/packlife/pack_test_support.h"
#include "internal/packwire/decode.h"
#include "internal/testutil/temp_env.h"

namespace tovra::packlife {
namespace {

using testing::FakeFetcher;
using testing::PackBody;
using testing::TestKey;

std::string Container(std::string workload, int revision) {
  return R"("container":{"egress_mode":"observe","workload_id":")" + workload + R"(","workload_name":"wl","settings_revision":)" +
         std::to_string(revision) + R"(,"base_version_id":"2b6f3f5e-6a57-4c1b-9d0e-7e1c2a3b4c5d"})";
}
const std::string kWorkloadA = "0b6f3f5e-6a57-4c1b-9d0e-7e1c2a3b4c5d";
const std::string kWorkloadB = "1b6f3f5e-6a57-4c1b-9d0e-7e1c2a3b4c5d";

const SysTime kStart = std::chrono::sys_days(std::chrono::year{2026} / 12 / 1);

class ActivePackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    capture_ = std::make_shared<log::CaptureWriter>();
    log::SetWriter(capture_);
  }
  void TearDown() override {
    log::SetWriter(nullptr);
    log::ResetForTesting();
  }
  std::unique_ptr<ActivePack> Holder(std::string dir = "use-env") {
    HolderOptions o;
    o.data_dir = dir == "use-env" ? env_.Path("data").string() : dir;
    o.clock = &clock_;
    o.generation = gen_;
    return std::make_unique<ActivePack>(std::move(o));
  }
  std::string Logs() { return LogsSince(0); }
  std::string LogsSince(std::size_t mark) {
    std::string all;
    const auto writes = capture_->Writes();
    for (std::size_t i = mark; i < writes.size(); ++i) all += writes[i];
    return all;
  }
  // Serves body (signed unless told otherwise) and refreshes.
  void Serve(ActivePack& h, const std::string& body, bool with_signature = true) {
    fetcher_.next = key_.Served(body, with_signature);
    h.Refresh(&fetcher_);
  }

  testutil::TempEnv env_;
  clock::Fake clock_{kStart};
  std::shared_ptr<PackGeneration> gen_ = std::make_shared<PackGeneration>();
  std::shared_ptr<log::CaptureWriter> capture_;
  TestKey key_;
  FakeFetcher fetcher_;
};

TEST_F(ActivePackTest, UnsignedRampOnlyOnAFreshHostForAnInertPack) {
  struct Case {
    std::string name;
    std::string body;
    bool signed_first;
    std::string want_reason;  // empty: adopted
  };
  const std::vector<Case> cases = {
      {"fresh host, shadow pack", PackBody("T", 3), false, ""},
      {"container section", PackBody("T", 3, "enforce", "[]", Container(kWorkloadA, 1)), false,
       "it carries a container section"},
      {"enforce mode", PackBody("T", 3, "enforce"), false, "an enforce mode (pack or inherited rule) arrived unsigned"},
      {"after a signed adoption", PackBody("T", 3), true, "already adopted a SIGNED pack"},
  };
  for (const Case& c : cases) {
    testutil::TempEnv env;
    HolderOptions o;
    o.data_dir = env.Path("data").string();
    o.clock = &clock_;
    ActivePack h(std::move(o));
    if (c.signed_first) {
      Serve(h, PackBody("T", 2));
      // A fresh holder over the same records: the signed history is on disk.
      HolderOptions o2;
      o2.data_dir = env.Path("data").string();
      o2.clock = &clock_;
      ActivePack h2(std::move(o2));
      Serve(h2, c.body, false);
      EXPECT_EQ(h2.Snapshot(true).last_refusal_reason, "unsigned") << c.name;
      EXPECT_NE(Logs().find(c.want_reason), std::string::npos) << c.name;
      continue;
    }
    Serve(h, c.body, false);
    const PackState s = h.Snapshot(true);
    if (c.want_reason.empty()) {
      EXPECT_TRUE(s.adopted) << c.name;
      EXPECT_FALSE(s.signature_verified) << c.name;
      EXPECT_NE(Logs().find("DIGEST-VERIFIED ONLY"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(env.Path("data") / std::string(kWireRecordFile))) << c.name;
    } else {
      EXPECT_FALSE(s.adopted) << c.name;
      EXPECT_EQ(s.last_refusal_reason, "unsigned") << c.name << Logs();
      EXPECT_NE(Logs().find(c.want_reason), std::string::npos) << c.name;
    }
  }
}

TEST_F(ActivePackTest, SerialFloorFromRecordsAndHeldPack) {
  RecordStore(env_.Path("data").string()).SavePackRecord(kLegacyRecordFile, {"T", 9, "sha256:00", "", "", "", kStart});
  auto h = Holder();
  Serve(*h, PackBody("T", 8));
  EXPECT_EQ(h->HeldDigest(), "");
  EXPECT_EQ(h->Snapshot(true).last_refusal_reason, "rollback");
  EXPECT_NE(Logs().find("this host holds NO pack"), std::string::npos);

  Serve(*h, PackBody("T", 9));
  const std::string first = h->HeldDigest();
  EXPECT_EQ(first, testing::DigestOf(PackBody("T", 9)));
  EXPECT_EQ(gen_->Current(), 1u);
  // An equal serial with another body passes and bumps the generation.
  Serve(*h, PackBody("T", 9, "enforce"));
  EXPECT_NE(h->HeldDigest(), first);
  EXPECT_EQ(gen_->Current(), 2u);
  Serve(*h, PackBody("T", 8));
  EXPECT_NE(Logs().find("served serial 8 is older than the held serial 9 — keeping the held pack"), std::string::npos);
  EXPECT_EQ(h->Snapshot(true).refusals, 2);
  // Another tenant's floor does not count, but the enrolled org refuses it.
  Serve(*h, PackBody("U", 1));
  EXPECT_EQ(h->Snapshot(true).last_refusal_reason, "tenant");
}

TEST_F(ActivePackTest, VariantFloors) {
  auto h = Holder();
  Serve(*h, PackBody("T", 1, "shadow", "[]", Container(kWorkloadA, 5)));
  ASSERT_FALSE(h->HeldDigest().empty()) << Logs();
  Serve(*h, PackBody("T", 2, "shadow", "[]", Container(kWorkloadA, 4)));
  EXPECT_EQ(h->Snapshot(true).last_refusal_reason, "rollback");
  EXPECT_NE(Logs().find("served settings_revision 4 for workload \"" + kWorkloadA + "\" is older than the adopted revision 5"),
            std::string::npos);
  Serve(*h, PackBody("T", 3));
  EXPECT_EQ(h->Snapshot(true).last_refusal_reason, "workload_variant_required");
  // The record keeps refusing after a restart.
  auto h2 = Holder();
  Serve(*h2, PackBody("T", 4));
  EXPECT_EQ(h2->Snapshot(true).last_refusal_reason, "workload_variant_required");
  Serve(*h2, PackBody("T", 5, "shadow", "[]", Container(kWorkloadB, 1)));
  EXPECT_EQ(h2->Snapshot(true).serial, 5);
}

TEST_F(ActivePackTest, RefreshRefusalsKeepTheHeldPack) {
  auto h = Holder();
  Serve(*h, PackBody("T", 4));
  const std::string held = h->HeldDigest();
  struct Case {
    std::string name;
    Result<cloud::ActivePack> served;
    std::string word;
  };
  cloud::ActivePack bad_digest = key_.Served(PackBody("T", 5));
  bad_digest.digest = testing::DigestOf("other");
  cloud::ActivePack bad_sig = key_.Served(PackBody("T", 5));
  bad_sig.signature = key_.Sign("other");
  const std::vector<Case> cases = {
      {"fetch", Fail(Error("boom")), "fetch"},
      {"digest", bad_digest, "digest"},
      {"signature", bad_sig, "signature"},
      {"decode", key_.Served("{}"), "decode"},
  };
  for (const Case& c : cases) {
    fetcher_.next = c.served;
    h->Refresh(&fetcher_);
    EXPECT_EQ(h->HeldDigest(), held) << c.name;
    EXPECT_EQ(h->Snapshot(true).last_refusal_reason, c.word) << c.name;
  }
  EXPECT_EQ(fetcher_.last_digest, held);
  // An unchanged answer notes nothing and still runs the legacy cache.
  const int tier1 = fetcher_.tier1_fetches;
  fetcher_.next = cloud::ActivePack{.not_modified = true};
  h->Refresh(&fetcher_);
  EXPECT_EQ(h->Snapshot(true).refusals, 4);
  EXPECT_EQ(fetcher_.tier1_fetches, tier1 + 1);
}

// Only a record the daemon's own user wrote for itself alone is reloaded: a
// record that others may read or write, or that another user owns, could
// carry a body planted by them.
TEST_F(ActivePackTest, BootReloadTakesOnlyAPrivateRecordOfTheDaemonsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another owner needs root (sessions and CI run as root)";
  const std::filesystem::path dir = env_.Path("data");
  const std::filesystem::path file = dir / std::string(kWireRecordFile);
  {
    auto h = Holder();
    Serve(*h, PackBody("T", 12));
  }
  const std::string good = testutil::ReadFile(file);
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::string reason;  // empty: reloaded
  };
  const std::vector<Case> cases = {
      {"private", 0600, 0, ""},
      {"readable by all", 0644, 0, "mode 0644 gives group or other access (want 0600)"},
      {"group-readable", 0640, 0, "mode 0640 gives group or other access (want 0600)"},
      {"another user's, writable by all", 0666, 65534, "owned by uid 65534, not the daemon's uid 0"},
      {"another user's, private", 0600, 65534, "owned by uid 65534, not the daemon's uid 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = capture_->Writes().size();
    std::filesystem::remove(file);
    testutil::WriteFile(file, good);
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto h = Holder();
    h->ReloadPersisted(nullptr);
    const std::string logs = LogsSince(mark);
    if (c.reason.empty()) {
      EXPECT_NE(h->HeldDigest(), "");
      EXPECT_EQ(logs.find("refused at boot"), std::string::npos) << logs;
      continue;
    }
    EXPECT_EQ(h->HeldDigest(), "");
    EXPECT_EQ(h->Snapshot(true).last_refusal_reason, "cache");
    const std::string line = "policy pack adoption record " + file.string() + " refused at boot: " + c.reason;
    ASSERT_NE(logs.find(line), std::string::npos) << logs;
    EXPECT_EQ(logs.find(line), logs.rfind(line)) << "one warning";
  }
  // A folder or a FIFO under the record's name is refused the same way.
  for (const bool fifo : {false, true}) {
    const std::size_t mark = capture_->Writes().size();
    std::filesystem::remove(file);
    ASSERT_EQ(fifo ? ::mkfifo(file.c_str(), 0600) : ::mkdir(file.c_str(), 0700), 0);
    auto h = Holder();
    h->ReloadPersisted(nullptr);
    EXPECT_EQ(h->HeldDigest(), "");
    EXPECT_NE(LogsSince(mark).find(file.string() + " refused at boot: "), std::string::npos) << LogsSince(mark);
    std::filesystem::remove(file);
  }
}

TEST_F(ActivePackTest, BootReloadOrderAndReverifyFailures) {
  const std::string dir = env_.Path("data").string();
  {
    auto h = Holder();
    Serve(*h, PackBody("T", 12));
  }
  RecordStore store(dir);
  auto wire = *store.LoadPackRecord(kWireRecordFile);

  // A body changed by one byte is not reloaded, and the refusal is "cache".
  auto changed = wire;
  changed.pack_body.back() = ' ';
  store.SavePackRecord(kWireRecordFile, changed);
  {
    auto h = Holder();
    h->ReloadPersisted(nullptr);
    EXPECT_EQ(h->HeldDigest(), "");
    EXPECT_EQ(h->Snapshot(true).last_refusal_reason, "cache");
    EXPECT_NE(Logs().find("cached policy pack (serial 12) did not re-verify at boot"), std::string::npos);
  }
  // A wire record that no longer verifies beside a valid legacy record of the
  // same serial: the wire one first, then the legacy one installs.
  auto sig_bad = wire;
  sig_bad.signature = key_.Sign("x");
  store.SavePackRecord(kWireRecordFile, sig_bad);
  store.SavePackRecord(kLegacyRecordFile, wire);
  {
    auto h = Holder();
    ASSERT_EQ(h->PersistedCandidates().front().signature, sig_bad.signature);
    h->ReloadPersisted(nullptr);
    EXPECT_EQ(h->HeldDigest(), wire.digest);
    EXPECT_EQ(h->Snapshot(true).last_refusal_reason, "cache");
    EXPECT_NE(Logs().find("reloaded the last signed policy pack from disk (serial=12, 1 rules)"), std::string::npos);
  }
  // A lower wire serial: the legacy record is tried first.
  auto lower = wire;
  lower.serial = 10;
  store.SavePackRecord(kWireRecordFile, lower);
  EXPECT_EQ(Holder()->PersistedCandidates().front().serial, 12);
  // A record whose body decodes to another serial fails.
  store.SavePackRecord(kLegacyRecordFile, lower);
  store.SavePackRecord(kWireRecordFile, lower);
  {
    auto h = Holder();
    h->ReloadPersisted(nullptr);
    EXPECT_EQ(h->HeldDigest(), "");
    EXPECT_NE(Logs().find("does not decode to the pack its record describes"), std::string::npos);
  }
  // Another org: skipped without a refusal.
  store.SavePackRecord(kWireRecordFile, wire);
  std::filesystem::remove(env_.Path("data") / std::string(kLegacyRecordFile));
  {
    auto h = Holder();
    fetcher_.org = "U";
    h->ReloadPersisted(&fetcher_);
    EXPECT_EQ(h->HeldDigest(), "");
    EXPECT_EQ(h->Snapshot(true).refusals, 0);
    fetcher_.org = "";
  }
  // No signature: floor kept, not reloaded.
  auto unsigned_rec = wire;
  unsigned_rec.signature = "";
  store.SavePackRecord(kWireRecordFile, unsigned_rec);
  {
    auto h = Holder();
    h->ReloadPersisted(nullptr);
    EXPECT_EQ(h->HeldDigest(), "");
    EXPECT_EQ(h->Snapshot(true).refusals, 0);
  }
}

TEST_F(ActivePackTest, WireRecordFailingBesideLowerLegacyHoldsNoPack) {
  const std::string dir = env_.Path("data").string();
  RecordStore store(dir);
  {
    auto h = Holder();
    Serve(*h, PackBody("T", 7));
  }
  auto seven = *store.LoadPackRecord(kWireRecordFile);
  store.SavePackRecord(kLegacyRecordFile, seven);
  auto nine = seven;
  nine.serial = 9;
  nine.pack_body = PackBody("T", 9);
  nine.digest = testing::DigestOf(nine.pack_body);
  nine.signature = key_.Sign("not the body");
  store.SavePackRecord(kWireRecordFile, nine);
  auto h = Holder();
  h->ReloadPersisted(nullptr);
  EXPECT_EQ(h->HeldDigest(), "");
  EXPECT_NE(Logs().find("this host holds NO pack"), std::string::npos);
  EXPECT_EQ(h->Snapshot(true).last_refusal_reason, "cache");
}

TEST_F(ActivePackTest, LegacyCache) {
  const auto legacy_path = env_.Path("data") / std::string(kLegacyRecordFile);
  auto h = Holder();
  // Held pack uses a tier-3 field; the tier-1 variant is served apart.
  const std::string held = PackBody("T", 4, "shadow",
                                    R"([{"id":"r1","title":"t","disposition":"would_block","match":{"command_words":[{"programs":["rm"]}]}}])");
  const std::string tier1 = PackBody("T", 4);
  fetcher_.tier1 = key_.Served(held);  // above tier 1: refused
  Serve(*h, held);
  EXPECT_FALSE(std::filesystem::exists(legacy_path));
  EXPECT_NE(Logs().find("carries fields above wire tier 1"), std::string::npos);

  struct Case {
    std::string name;
    Result<cloud::ActivePack> tier1;
    std::string log;
  };
  cloud::ActivePack bad_sig = key_.Served(tier1);
  bad_sig.signature = "";
  const std::vector<Case> cases = {
      {"fetch error", Fail(Error("down")), "tier-1 pack fetch for the legacy cache failed: down"},
      {"missing signature", bad_sig, "tier-1 pack for the legacy cache: signature did not verify"},
      {"other serial", key_.Served(PackBody("T", 3)), "is not the held pack's variant"},
  };
  for (const Case& c : cases) {
    fetcher_.tier1 = c.tier1;
    h->SyncLegacyCache(&fetcher_);
    EXPECT_FALSE(std::filesystem::exists(legacy_path)) << c.name;
    EXPECT_NE(Logs().find(c.log), std::string::npos) << c.name;
  }
  fetcher_.tier1 = key_.Served(tier1);
  h->SyncLegacyCache(&fetcher_);
  ASSERT_TRUE(std::filesystem::exists(legacy_path));
  EXPECT_EQ(fetcher_.tier1_digest, "");
  // The legacy file already holds the held serial: no fetch.
  const int fetches = fetcher_.tier1_fetches;
  h->SyncLegacyCache(&fetcher_);
  EXPECT_EQ(fetcher_.tier1_fetches, fetches);
  // A newer held serial: the legacy digest goes as the conditional digest.
  fetcher_.tier1 = cloud::ActivePack{.not_modified = true};
  Serve(*h, PackBody("T", 5));
  EXPECT_EQ(fetcher_.tier1_digest, testing::DigestOf(tier1));
}

TEST_F(ActivePackTest, RunModeLegacyRecordOnlyForASignedTier1Pack) {
  const auto legacy_path = env_.Path("data") / std::string(kLegacyRecordFile);
  const std::string tier1 = PackBody("T", 4);
  const std::string tier3 = PackBody("T", 5, "shadow",
                                     R"([{"id":"r1","title":"t","disposition":"would_block","match":{"command_words":[{"programs":["rm"]}]}}])");
  struct Case {
    std::string name;
    std::string body;
    std::string signature;
    std::string dir;
    bool written;
  };
  const std::vector<Case> cases = {
      {"unsigned", tier1, "", "use-env", false},
      {"no data folder", tier1, key_.Sign(tier1), "", false},
      {"above tier 1", tier3, key_.Sign(tier3), "use-env", false},
      {"signed tier 1", tier1, key_.Sign(tier1), "use-env", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(legacy_path);
    auto h = Holder(c.dir);
    auto pack = packwire::DecodePack(c.body);
    ASSERT_TRUE(pack) << c.name;
    const std::size_t logged = capture_->Writes().size();
    h->RecordLegacyIfTier1(c.body, testing::DigestOf(c.body), *pack, c.signature, "k1");
    EXPECT_EQ(std::filesystem::exists(legacy_path), c.written) << c.name;
    if (!c.written) EXPECT_EQ(capture_->Writes().size(), logged) << c.name;
  }
  const auto rec = RecordStore(env_.Path("data").string()).LoadPackRecord(kLegacyRecordFile);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->tenant_id, "T");
  EXPECT_EQ(rec->serial, 4);
  EXPECT_EQ(rec->digest, testing::DigestOf(tier1));
  EXPECT_EQ(rec->signing_key_id, "k1");
  EXPECT_EQ(rec->pack_body, tier1);
  EXPECT_EQ(rec->adopted_at, kStart);
}

TEST_F(ActivePackTest, EvaluationPicksTheFindingAndItsNeedle) {
  auto h = Holder();
  packwire::Event e;
  e.tool_name = "Bash";
  e.declared_command = "rm -rf /tmp/x";
  e.tool_input = R"({"command":"rm -rf /tmp/x"})";
  PackEval none = h->Evaluate(e, false);
  EXPECT_FALSE(none.held);
  EXPECT_EQ(none.digest, "");

  Serve(*h, PackBody("T", 2, "enforce",
                     R"([{"id":"r1","title":"Wipe","disposition":"would_block","match":{"command_contains":["rm -rf"]}},)"
                     R"({"id":"r2","title":"Other","disposition":"would_ask","match":{"command_contains":["nothing"]}}])"));
  PackEval got = h->Evaluate(e, true);
  EXPECT_TRUE(got.held);
  EXPECT_TRUE(got.enforce);
  EXPECT_EQ(got.result.action, "block");
  EXPECT_EQ(got.result.policy_id, "policy-pack");
  EXPECT_EQ(got.result.rule_id, "r1");
  EXPECT_EQ(got.result.rule_title, "Wipe");
  EXPECT_EQ(got.result.needle_pattern, "rm -rf");
  EXPECT_EQ(got.result.hold_matched_on.size(), 1u);
  EXPECT_TRUE(h->Evaluate(e, false).result.hold_matched_on.empty());

  e.declared_command = "ls";
  e.tool_input = R"({"command":"ls"})";
  got = h->Evaluate(e, true);
  EXPECT_EQ(got.result.action, "allow");
  EXPECT_EQ(got.result.policy_id, "");
  EXPECT_TRUE(got.enforce);
}

TEST_F(ActivePackTest, HealthAndHeartbeatReports) {
  auto h = Holder();
  EXPECT_FALSE(h->HeartbeatReport());
  Serve(*h, PackBody("T", 1, "shadow", "[]"), false);
  fetcher_.next = Fail(Error("down"));
  h->Refresh(&fetcher_);
  PackState s = h->Snapshot(false);
  EXPECT_EQ(s.source, "legacy");
  EXPECT_TRUE(s.adopted);
  EXPECT_FALSE(s.signature_verified);
  EXPECT_EQ(s.refusals, 1);
  EXPECT_EQ(s.last_refusal_reason, "fetch");
  EXPECT_EQ(s.last_refusal_at, kStart);
  EXPECT_FALSE(s.kernel_supported);

  Serve(*h, PackBody("T", 2, "shadow",
                     R"([{"id":"a","disposition":"flagged","match":{"tools":["Bash"]},"origin":"partner:x","mode":"shadow"},)"
                     R"({"id":"b","disposition":"flagged","match":{"tools":["Bash"]},"origin":"partner:x","mode":"shadow"},)"
                     R"({"id":"c","disposition":"flagged","match":{"tools":["Bash"]}}])",
                     R"("cohort":"canary")"));
  auto hb = h->HeartbeatReport();
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->serial, 2) << Logs();
  EXPECT_EQ(hb->cohort, "canary");
  EXPECT_EQ(hb->inherited_rule_count, 2);
  s = h->Snapshot(true);
  EXPECT_EQ(s.source, "pack");
  EXPECT_EQ(s.rules, 3);
  EXPECT_TRUE(s.signature_verified);
}

TEST(PackGeneration, BumpNeverBlocksAndFoldsIntoOneWake) {
  PackGeneration g;
  g.Bump();
  g.Bump();
  EXPECT_EQ(g.Current(), 2u);
  EXPECT_TRUE(g.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(g.WaitFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tovra::packlife
