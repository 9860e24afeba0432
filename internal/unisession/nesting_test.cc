#include "internal/unisession/nesting.h"

#include <gtest/gtest.h>

#include "internal/unisession/testing_test.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

using testing::DropScope;
using testing::FakeInspector;
using testing::FakeProcess;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000));

TEST(BoundedNameTest, Cases) {
  EXPECT_EQ(BoundedName(""), "unknown");
  EXPECT_EQ(BoundedName("a b\tc"), "a_b_c");
  EXPECT_EQ(BoundedName(std::string(100, 'n')), std::string(64, 'n'));
  EXPECT_EQ(BoundedName("\xff" "x"), "_x");
  EXPECT_EQ(BoundedName("\xef\xbf\xbd"), "_");
  // 21 three-byte characters fit in 63 bytes; the 22nd would pass 64.
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "\xe2\x82\xac";
  EXPECT_EQ(BoundedName(wide).size(), 63u);
}

TEST(HookScriptTest, Paths) {
  EXPECT_TRUE(IsHookScriptPath("/home/u/.claude/hooks/pre.sh"));
  EXPECT_TRUE(IsHookScriptPath("/home/u/.claude/plugins/p/hooks/x.py"));
  EXPECT_FALSE(IsHookScriptPath("/home/u/.claude/plugins/p/x.py"));
  EXPECT_FALSE(IsHookScriptPath("/home/u/.claude/hooks/"));
  EXPECT_EQ(HookScriptIn({"-c", "python3 /home/u/.claude/hooks/a.py --x"}), "/home/u/.claude/hooks/a.py");
  EXPECT_EQ(HookScriptIn({"-c", "echo"}), "");
  EXPECT_TRUE(IsShellName("bash"));
  EXPECT_FALSE(IsShellName("Bash"));
}

class NestingTest : public ::testing::Test {
 public:
  NestingTest() : clk_(kT0) {
    t_ = std::make_unique<Tracker>(std::vector<Option>{WithClock(clk_), WithInspector(insp_), WithoutReaper(), WithSelfPID(testing::kTestSelfPID),
                                                       WithHomesRoot("/nonexistent-tovra-test-homes")});
  }
  void Proc(std::int64_t pid, std::int64_t ppid, std::int64_t start, std::vector<std::string> argv = {"/usr/bin/x"},
            std::uint32_t uid = 1000) {
    FakeProcess& p = insp_->procs[pid];
    p.alive = true;
    p.ppid = ppid;
    p.start_us = start;
    p.uid = uid;
    p.cmdline = CommandLine{argv.front(), argv};
  }
  AgentInfo Root(std::int64_t pid, std::int64_t start, std::string platform = "claude-code", std::string exe = "") {
    return AgentInfo{.pid = pid, .ppid = insp_->procs[pid].ppid, .platform = std::move(platform),
                     .binary_path = std::move(exe), .started_at = TimePoint(std::chrono::microseconds(start)),
                     .start_time_us = start};
  }
  std::uint64_t N(std::string_view name) { return drops_.Count("nested_harness", name); }

  clock::Fake clk_;
  std::shared_ptr<FakeInspector> insp_ = std::make_shared<FakeInspector>();
  DropScope drops_;
  std::unique_ptr<Tracker> t_;
};

TEST_F(NestingTest, DirectParentLinksAndLabelsTheSpawner) {
  Proc(100, 1, 1000, {"/usr/bin/claude"});
  ASSERT_EQ(t_->Bootstrap({Root(100, 1000)}), 1);
  EXPECT_EQ(N("orphan_root"), 1u);
  Proc(200, 100, 2000);
  ASSERT_EQ(t_->Bootstrap({Root(200, 2000, "codex")}), 1);
  auto s = t_->SessionByPID(200);
  EXPECT_EQ(s->parent_session_id, "100-1000");
  EXPECT_EQ(s->parent_root_pid, 100);
  EXPECT_EQ(s->spawned_by, "process:claude");
  EXPECT_EQ(N("linked"), 1u);
}

TEST_F(NestingTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(NestingTest&)> setup;  // root 100 at 1000; child 300 below
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"recycled parent session",
       [](NestingTest& n) { n.insp_->procs[100].start_us = 1001; }, "refused_ancestor_recycled"},
      {"intermediate started after its child",
       [](NestingTest& n) { n.insp_->procs[250].start_us = 3500; }, "refused_hop_recycled"},
      {"intermediate start unknown", [](NestingTest& n) { n.insp_->procs[250].start_us.reset(); },
       "refused_hop_start_unknown"},
      {"other user", [](NestingTest& n) { n.insp_->procs[100].uid = 0; }, "refused_uid_mismatch"},
      {"user unknown", [](NestingTest& n) { n.insp_->procs[300].uid.reset(); }, "refused_uid_unknown"},
      {"parent not alive", [](NestingTest& n) { n.insp_->procs[100].alive = false; }, "refused_ancestor_not_live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropScope scope;
    insp_->procs.clear();
    t_ = std::make_unique<Tracker>(std::vector<Option>{WithClock(clk_), WithInspector(insp_), WithoutReaper(), WithSelfPID(testing::kTestSelfPID),
                                                       WithHomesRoot("/nonexistent-tovra-test-homes")});
    Proc(100, 1, 1000, {"/usr/bin/claude"});
    ASSERT_EQ(t_->Bootstrap({Root(100, 1000)}), 1);
    Proc(250, 100, 2000, {"/bin/bash"});
    Proc(300, 250, 3000);
    c.setup(*this);
    ASSERT_EQ(t_->Bootstrap({Root(300, 3000, "codex")}), 1);
    EXPECT_EQ(t_->SessionByPID(300)->parent_session_id, "");
    EXPECT_EQ(scope.Count("nested_harness", c.reason), 1u);
  }
}

TEST_F(NestingTest, WalkFailedOrphanAndRetiredChildMapping) {
  // The walk meets a dead process with no parent.
  Proc(400, 401, 4000);
  insp_->procs[401] = FakeProcess{.alive = false, .ppid = 0};
  t_->Bootstrap({Root(400, 4000)});
  EXPECT_EQ(N("walk_failed"), 1u);
  // A root formerly filed as another root's child loses that mapping.
  Proc(100, 1, 1000, {"/usr/bin/claude"});
  t_->Bootstrap({Root(100, 1000)});
  t_->EnrollDescendants({{100, 1}, {500, 100}});
  ASSERT_EQ(t_->RootPIDForTrustedChild(500), std::optional<std::int64_t>(100));
  Proc(500, 100, 900);  // started before its supposed parent: recycled hop, no link
  t_->Bootstrap({Root(500, 900, "codex")});
  EXPECT_EQ(t_->RootPIDForTrustedChild(500), std::optional<std::int64_t>(500));
  EXPECT_EQ(t_->SessionByPID(100)->child_count, 0);
  EXPECT_EQ(N("refused_hop_recycled"), 1u);
}

TEST_F(NestingTest, HookScriptLabelNeedsTheChildsOwnership) {
  const std::string script = "/home/u/.claude/hooks/spawn.sh";
  Proc(100, 1, 1000, {"/usr/bin/claude"});
  t_->Bootstrap({Root(100, 1000)});
  Proc(250, 100, 2000, {"/bin/bash", "-c", script + " arg"});
  Proc(300, 250, 3000);
  insp_->path_owners[script] = 1000;
  t_->Bootstrap({Root(300, 3000, "codex")});
  EXPECT_EQ(t_->SessionByPID(300)->spawned_by, "hook:spawn.sh");
  // Not owned by the child's user: labelled by the executable.
  insp_->path_owners[script] = 0;
  Proc(301, 250, 3001);
  t_->Bootstrap({Root(301, 3001, "codex")});
  EXPECT_EQ(t_->SessionByPID(301)->spawned_by, "shell");
  EXPECT_EQ(N("spawned_by_unverified"), 1u);
  // A login shell's name, an SDK-bundled agent, an empty name.
  Proc(251, 100, 2000, {"-zsh"});
  insp_->procs[251].cmdline->exe = "";
  Proc(302, 251, 3002);
  t_->Bootstrap({Root(302, 3002, "codex")});
  EXPECT_EQ(t_->SessionByPID(302)->spawned_by, "shell");
  Proc(252, 100, 2000, {"/usr/bin/python3"});
  Proc(303, 252, 3003);
  t_->Bootstrap({Root(303, 3003, "claude-code", "/x/claude_agent_sdk/_bundled/claude")});
  EXPECT_EQ(t_->SessionByPID(303)->spawned_by, "sdk");
  Proc(253, 100, 2000, {"."});
  Proc(304, 253, 3004);
  t_->Bootstrap({Root(304, 3004, "codex")});
  EXPECT_EQ(t_->SessionByPID(304)->spawned_by, "unknown");
}

}  // namespace
}  // namespace tovra::unisession
