#include <gtest/gtest.h>

#include "internal/unisession/testing_test.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

using namespace std::chrono_literals;
using testing::DropScope;
using testing::FakeInspector;
using testing::FakeProcess;
using testing::Recorder;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000));
const std::string kPkg = "/usr/lib/node_modules/@google/gemini-cli";

class MintTest : public ::testing::Test {
 protected:
  MintTest() : clk_(kT0) {
    // Scripts resolve to themselves; anything else is missing.
    matcher_ = std::make_shared<procscan::ScriptMatcher>(procscan::ScriptResolverOptions{
        .resolve = [](const std::string& p, std::stop_token) -> Result<std::string> {
          if (p.rfind("/usr/lib/node_modules/", 0) == 0) return p;
          return Fail(Error::FromErrno(ENOENT, "lstat " + p));
        }});
  }
  std::unique_ptr<Tracker> Make() {
    return std::make_unique<Tracker>(std::vector<Option>{
        WithClock(clk_), WithInspector(insp_), WithoutReaper(), WithSelfPID(testing::kTestSelfPID), WithHomesRoot("/nonexistent-tovra-test-homes"),
        WithLifecycleCallback(rec_.Callback()), WithScriptMatcher(matcher_)});
  }
  void Proc(std::int64_t pid, std::int64_t start, std::vector<std::string> argv, std::int64_t ppid = 1,
            std::uint32_t uid = 1000) {
    FakeProcess& p = insp_->procs[pid];
    p.start_us = start;
    p.cmdline = CommandLine{argv.front(), argv};
    p.ppid = ppid;
    p.uid = uid;
  }
  std::uint64_t Mint(std::string_view name) { return drops_.Count("root_mint", name); }

  clock::Fake clk_;
  std::shared_ptr<FakeInspector> insp_ = std::make_shared<FakeInspector>();
  std::shared_ptr<procscan::ScriptMatcher> matcher_;
  Recorder rec_;
  DropScope drops_;
};

TEST_F(MintTest, ArgumentChecksComeFirst) {
  auto t = Make();
  EXPECT_FALSE(t->EnsureRoot(0, 5));
  EXPECT_FALSE(t->EnsureRoot(1, 5));
  EXPECT_EQ(Mint("refused_no_pid"), 2u);
  Proc(100, 1000, {"/usr/bin/claude"});
  ASSERT_TRUE(t->EnsureRoot(100, 1000));
  EXPECT_FALSE(t->EnsureRoot(100, 0));
  EXPECT_EQ(Mint("refused_caller_start_unknown"), 1u);
  // A live root is answered before any memo or inspector read.
  const int reads = insp_->cmdline_reads;
  auto again = t->EnsureRoot(100, 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->child_count, 0);
  EXPECT_EQ(insp_->cmdline_reads, reads);
  EXPECT_EQ(Mint("minted"), 1u);
}

TEST_F(MintTest, StartProofAndRefusalMemo) {
  auto t = Make();
  EXPECT_FALSE(t->EnsureRoot(100, 1000));  // no start readable
  EXPECT_EQ(Mint("refused_start_unreadable"), 1u);
  Proc(100, 2000, {"/usr/bin/vim", "x"});
  EXPECT_FALSE(t->EnsureRoot(100, 1000));
  EXPECT_EQ(Mint("refused_recycled"), 1u);
  EXPECT_FALSE(t->EnsureRoot(100, 2000));
  EXPECT_EQ(Mint("not_agent"), 1u);
  const int reads = insp_->cmdline_reads;
  EXPECT_FALSE(t->EnsureRoot(100, 2000));
  EXPECT_EQ(Mint("not_agent_cached"), 1u);
  EXPECT_EQ(insp_->cmdline_reads, reads);
  clk_.Advance(10s);
  EXPECT_FALSE(t->EnsureRoot(100, 2000));
  EXPECT_EQ(Mint("not_agent"), 2u);
  insp_->procs[101].start_us = 3000;  // no command line
  EXPECT_FALSE(t->EnsureRoot(101, 3000));
  EXPECT_EQ(Mint("cmdline_unreadable"), 1u);
  EXPECT_FALSE(t->EnsureRoot(101, 3000));
  EXPECT_EQ(Mint("not_agent_cached"), 2u);
}

TEST_F(MintTest, The1025thRefusalEmptiesTheMemo) {
  auto t = Make();
  for (std::int64_t pid = 2000; pid < 2000 + 1025; ++pid) {
    Proc(pid, 7, {"/bin/true"});
    EXPECT_FALSE(t->EnsureRoot(pid, 7));
  }
  // The first refusal was forgotten when the 1025th was stored.
  EXPECT_FALSE(t->EnsureRoot(2000, 7));
  EXPECT_EQ(Mint("not_agent"), 1026u);
  EXPECT_FALSE(t->EnsureRoot(3024, 7));
  EXPECT_EQ(Mint("not_agent_cached"), 1u);
}

TEST_F(MintTest, DeclinedWithAHolderIsCachedWhileTheHolderHoldsIt) {
  auto t = Make();
  Proc(100, 1000, {"/usr/bin/claude"});
  ASSERT_TRUE(t->EnsureRoot(100, 1000));
  // A desktop-app helper already held by its app's root is declined.
  Proc(300, 1000, {"/opt/cursor/cursor"});
  ASSERT_TRUE(t->EnsureRoot(300, 1000));
  Proc(301, 1200, {"/opt/cursor/cursor", "--type=renderer"}, 300);
  t->HandleESEvent(ESEvent{.type = "fork", .timestamp = kT0, .pid = 301, .ppid = 300});
  EXPECT_FALSE(t->EnsureRoot(301, 1200));
  EXPECT_EQ(Mint("bootstrap_declined"), 1u);
  EXPECT_FALSE(t->EnsureRoot(301, 1200));
  EXPECT_EQ(Mint("bootstrap_declined_cached"), 1u);
  // Another root holds it now: the memo no longer answers.
  Proc(400, 1000, {"/usr/bin/codex"});
  ASSERT_TRUE(t->EnsureRoot(400, 1000));
  t->HandleESEvent(ESEvent{.type = "exit", .timestamp = kT0, .pid = 301});
  t->HandleESEvent(ESEvent{.type = "fork", .timestamp = kT0, .pid = 301, .ppid = 400});
  EXPECT_FALSE(t->EnsureRoot(301, 1200));
  EXPECT_EQ(Mint("bootstrap_declined_cached"), 1u);
  EXPECT_EQ(Mint("bootstrap_declined"), 2u);
}

TEST_F(MintTest, RelaunchedProcessJoinsItsWrapperRoot) {
  auto t = Make();
  const std::string script = kPkg + "/dist/index.js";
  Proc(500, 1000, {"/usr/bin/node", script});             // the wrapper
  Proc(501, 1100, {"/usr/bin/node", "--no-warnings", script}, 500);  // relaunched
  auto s = t->EnsureRoot(501, 1100);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->root_pid, 500);
  EXPECT_EQ(s->platform, "gemini-cli");
  EXPECT_EQ(t->RootPIDForTrustedChild(501), std::optional<std::int64_t>(500));
  EXPECT_EQ(Mint("relaunch_joined"), 1u);
  EXPECT_EQ(Mint("minted"), 1u);
  auto cached = t->EnsureRoot(501, 1100);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->root_pid, 500);
  EXPECT_EQ(Mint("relaunch_joined_cached"), 1u);
}

TEST_F(MintTest, RelaunchRefusalsByWrapperRoot) {
  const std::string script = kPkg + "/dist/index.js";
  {
    // The wrapper is a live root minted for another incarnation.
    auto t = Make();
    Proc(500, 1000, {"/usr/bin/node", script});
    AgentInfo a{.pid = 500, .ppid = 1, .platform = "gemini-cli", .started_at = TimePoint(std::chrono::microseconds(999)),
                .start_time_us = 999};
    insp_->procs[500].alive = true;
    ASSERT_EQ(t->Bootstrap({a}), 1);
    Proc(501, 1100, {"/usr/bin/node", script}, 500);
    EXPECT_FALSE(t->EnsureRoot(501, 1100));
    EXPECT_EQ(Mint("relaunch_root_mismatch"), 1u);
    EXPECT_FALSE(t->EnsureRoot(501, 1100));
    EXPECT_EQ(Mint("relaunch_root_mismatch_cached"), 1u);
  }
  {
    // A wrapper of another user stops the walk: 501 becomes its own root.
    auto t = Make();
    Proc(600, 1000, {"/usr/bin/node", script}, 1, 0);
    Proc(601, 1100, {"/usr/bin/node", script}, 600, 1000);
    auto s = t->EnsureRoot(601, 1100);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->root_pid, 601);
  }
}

TEST_F(MintTest, TheWrapperWalkClimbsAtMostFourParents) {
  const std::string script = kPkg + "/dist/index.js";
  // 506 <- 505 <- 504 <- 503 <- 502 <- 501: every one runs the package.
  for (std::int64_t pid = 501; pid <= 506; ++pid) {
    Proc(pid, 2000 - pid, {"/usr/bin/node", script}, pid == 506 ? 1 : pid + 1);
  }
  auto t = Make();
  auto s = t->EnsureRoot(501, 1499);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->root_pid, 505);
  for (std::int64_t pid : {501, 502, 503, 504}) {
    EXPECT_EQ(t->RootPIDForTrustedChild(pid), std::optional<std::int64_t>(505)) << pid;
  }
  // A parent started after its child ends the walk below it.
  auto u = Make();
  insp_->procs[503].start_us = 1600;
  auto v = u->EnsureRoot(501, 1499);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->root_pid, 502);
  // And one whose start is unknown.
  auto w = Make();
  insp_->procs[502].start_us.reset();
  auto x = w->EnsureRoot(501, 1499);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->root_pid, 501);
}

TEST_F(MintTest, BehaviouralMint) {
  auto t = Make();
  insp_->procs[700].start_us = 5;
  auto s = t->EnsureRootBehavioural(700, 5, "", "T", "S", {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->platform, "unknown");
  EXPECT_EQ(s->team_id, "T");
  EXPECT_EQ(drops_.Count("root_mint", "behavioural_minted"), 1u);
  EXPECT_FALSE(t->EnsureRootBehavioural(701, 5, "x", "", "", {}));
  EXPECT_EQ(drops_.Count("root_mint", "refused_start_unreadable"), 1u);
}

}  // namespace
}  // namespace tovra::unisession
