#include "internal/packlife/exec_confirm.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/packlife/active_pack.h"
#include "internal/packlife/pack_test_support.h"
#include "internal/testutil/temp_env.h"

namespace tovra::packlife {
namespace {

const SysTime kStart = std::chrono::sys_days(std::chrono::year{2026} / 12 / 1);

class ExecConfirmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = execconfirm::OpenExecConfirmStore(env_.Path("data").string());
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
  }
  void TearDown() override { (void)store_->Close(); }
  ExecSeedRequest Req(std::string finding, std::int64_t pid = 42) {
    ExecSeedRequest r;
    r.finding_id = std::move(finding);
    r.rule_key = "r1";
    r.pack.serial = 3;
    r.pack_digest = "sha256:00";
    r.tool = "Bash";
    r.anchor_pid = pid;
    return r;
  }

  testutil::TempEnv env_;
  clock::Fake clock_{kStart};
  std::shared_ptr<execconfirm::ExecConfirmStore> store_;
};

TEST_F(ExecConfirmTest, WithoutAnExecLaneEveryRowIsWrittenSettled) {
  ExecConfirmer c(store_, clock_, KernelLaneSupported());
  const std::int64_t id = c.Seed(Req("ev1:hook-pack"));
  ASSERT_GT(id, 0);
  auto row = store_->Get(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->outcome, "unconfirmed");
  EXPECT_EQ(row->reason, kNoVisibilityLabel);
  EXPECT_EQ(row->via, "");
  EXPECT_EQ(row->hook_pid_version, 0);
  EXPECT_EQ(row->window_until - row->created_at, std::chrono::seconds(60));
  EXPECT_EQ(row->expires_at - row->created_at, std::chrono::hours(72));
  EXPECT_EQ(c.PendingCount(), 0u);
  const ExecConfirmHealth h = c.Health();
  EXPECT_EQ(h.label, kNoVisibilityLabel);
  EXPECT_EQ(h.pending, 0);
  EXPECT_EQ(h.rules.at("r1").unconfirmed, 1u);
  // The same finding again is refused as a duplicate; nothing waits.
  EXPECT_EQ(c.Seed(Req("ev1:hook-pack")), 0);
  EXPECT_EQ(*store_->RowCountOfKind(execconfirm::kKindExecConfirm), 1);
}

TEST_F(ExecConfirmTest, WithTheLaneInjectedRowsWaitAndTheSweepClosesThem) {
  ExecConfirmer c(store_, clock_, true);
  const std::int64_t refused = c.Seed(Req("ev0:hook-pack", 0));
  EXPECT_EQ(store_->Get(refused)->reason, "no_anchor_pid");
  ExecSeedRequest changed = Req("ev2:hook-pack");
  changed.refusal = "pack_changed";
  EXPECT_EQ(store_->Get(c.Seed(changed))->reason, "pack_changed");

  const std::int64_t id = c.Seed(Req("ev1:hook-pack"));
  EXPECT_EQ(store_->Get(id)->outcome, "pending");
  EXPECT_EQ(c.PendingCount(), 1u);
  EXPECT_EQ(c.Sweep(kStart + std::chrono::seconds(30)), 0);
  EXPECT_EQ(c.Sweep(kStart + std::chrono::seconds(61)), 1);
  EXPECT_EQ(store_->Get(id)->reason, "no_exec_in_window");
  EXPECT_EQ(c.PendingCount(), 0u);
  EXPECT_EQ(c.Health().rules.at("r1").unconfirmed, 3u);
  // Rows are deleted once their retention has passed.
  c.Sweep(kStart + std::chrono::hours(73));
  EXPECT_EQ(*store_->RowCountOfKind(execconfirm::kKindExecConfirm), 0);
}

TEST(ExecConfirmRowKindGate, AcceptsOnlyEnumeratedKinds) {
  struct Case {
    std::string outcome, reason, via;
    bool want;
  };
  const std::vector<Case> cases = {
      {"pending", "", "", true},
      {"exec-confirmed", "literal", "identity", true},
      {"exec-confirmed", "shell_text", "identity", false},
      {"exec-cleared", "clean_miss", "name", true},
      {"unconfirmed", "argv_missing", "name", false},
      {"unconfirmed", std::string(kNoVisibilityLabel), "", true},
      {"unconfirmed", "made_up", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExecConfirmRowKindGate("insert", c.outcome, c.reason, c.via), c.want) << c.outcome << "/" << c.reason;
  }
}

TEST(ExecConfirmRuleFor, SingleRuleCopyOrTheRefusal) {
  testing::TestKey key;
  testutil::TempEnv env;
  HolderOptions o;
  o.data_dir = env.Path("data").string();
  ActivePack h(std::move(o));
  EXPECT_EQ(ExecConfirmRuleFor(h, "r1", "").second, "rule_not_in_active_pack");
  testing::FakeFetcher f;
  const std::string body = testing::PackBody(
      "T", 2, "shadow",
      R"([{"id":"r0","disposition":"flagged","match":{"tools":["Bash"]}},{"id":"r1","disposition":"would_ask","match":{"tools":["Bash"]}}])");
  f.next = key.Served(body);
  h.Refresh(&f);
  auto [pack, word] = ExecConfirmRuleFor(h, "r1", testing::DigestOf(body));
  EXPECT_EQ(word, "");
  ASSERT_EQ(pack.rules.size(), 1u);
  EXPECT_EQ(pack.rules[0].id, "r1");
  EXPECT_EQ(ExecConfirmRuleFor(h, "r1", "sha256:other").second, "pack_changed");
  EXPECT_EQ(ExecConfirmRuleFor(h, "r9", "").second, "rule_not_in_active_pack");
  EXPECT_TRUE(WantsExecConfirm({"script_file:command_words", std::string(kDynRecordedArgsAny)}));
  EXPECT_FALSE(WantsExecConfirm({"script_file:command_words"}));
  EXPECT_TRUE(*ExecConfirmSwitch(true, false));
  EXPECT_FALSE(*ExecConfirmSwitch(false, false));
  EXPECT_FALSE(ExecConfirmSwitch(true, true));
}

}  // namespace
}  // namespace tovra::packlife
