// The daemon never becomes part of an agent session, and on this build's
// platform answers the tracker holds nothing.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"
#include "internal/unisession/session_ids.h"
#include "internal/unisession/testing_test.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

using testing::DropScope;
using testing::FakeInspector;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000));

TEST(ProtectedPIDTest, TheDaemonAndItsAncestorsAreRefusedEverywhere) {
  DropScope drops;
  clock::Fake clk(kT0);
  auto insp = std::make_shared<FakeInspector>();
  insp->real_lineage = true;
  Tracker t({WithClock(clk), WithInspector(insp), WithoutReaper(), WithHomesRoot("/nonexistent-tovra-test-homes")});
  const std::int64_t self = ::getpid();
  const std::int64_t parent = ::getppid();
  ASSERT_TRUE(t.IsProtectedPID(self));
  if (parent > 1) {
    ASSERT_TRUE(t.IsProtectedPID(parent));
  }
  EXPECT_TRUE(t.IsProtectedPID(1));
  EXPECT_TRUE(t.IsProtectedPID(0));
  EXPECT_TRUE(t.IsProtectedPID(-3));
  EXPECT_FALSE(t.IsProtectedPID(self + 100000));

  auto info = [&](std::int64_t pid, std::int64_t ppid) {
    insp->procs[pid].alive = true;
    insp->procs[pid].start_us = 1000;
    insp->procs[pid].cmdline = CommandLine{"/usr/bin/claude", {"/usr/bin/claude"}};
    return AgentInfo{.pid = pid, .ppid = ppid, .platform = "claude-code",
                     .started_at = TimePoint(std::chrono::microseconds(1000)), .start_time_us = 1000};
  };
  // Neither root nor child through Bootstrap.
  EXPECT_EQ(t.Bootstrap({info(self, parent), info(1, 0)}), 0);
  const std::int64_t agent = 4'000'000;
  ASSERT_EQ(t.Bootstrap({info(agent, 1)}), 1);
  t.Bootstrap({info(self, agent)});
  EXPECT_FALSE(t.RootPIDForTrustedChild(self).has_value());
  // Nor through the descendant sweep, endpoint events or minting.
  t.EnrollDescendants({{agent, 1}, {self, agent}, {parent, agent}, {1, agent}});
  t.HandleESEvent(ESEvent{.type = "fork", .timestamp = kT0, .pid = self, .ppid = agent});
  t.HandleESEvent(ESEvent{.type = "exec", .timestamp = kT0, .pid = parent, .ppid = agent, .agent_matched = true});
  EXPECT_FALSE(t.RootPIDForTrustedChild(self).has_value());
  EXPECT_FALSE(t.RootPIDForTrustedChild(parent).has_value());
  EXPECT_FALSE(t.EnsureRoot(self, 1000).has_value());
  EXPECT_FALSE(t.EnsureRoot(parent, 1000).has_value());
  EXPECT_FALSE(t.EnsureRootBehavioural(self, 1000, "x", "", "", {}).has_value());
  EXPECT_EQ(drops.Count("root_mint", "minted"), 0u);
  // A terminate order can never name them.
  t.EnrollDescendants({{agent, 1}, {agent + 1, agent}, {self, agent}});
  auto target = t.TerminateTargetByCloudSessionID(CloudSessionUUID(t.SessionByPID(agent)->id));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->child_pids, (std::vector<std::int64_t>{agent + 1}));
}

TEST(ThisBuildTest, PlatformInspectorAnswersNoneEverywhere) {
  testutil::TempEnv env;
  DropScope drops;
  Tracker t({WithHomesRoot(env.Path("profiles").string())});
  const std::int64_t other = ::getpid() + 1;
  EXPECT_FALSE(t.SessionByPID(other).has_value());
  EXPECT_EQ(t.SessionByPIDWithConfidence(other).second, AttributionConfidence::kOrphan);
  EXPECT_TRUE(t.ActiveSessions().empty());
  EXPECT_TRUE(t.ActiveByPlatform().empty());
  EXPECT_FALSE(t.RootPIDForTrustedChild(other).has_value());
  EXPECT_FALSE(t.EndedSessionByRootPID(other).has_value());
  // The hook intake's mint for a live process ends on the unreadable start.
  EXPECT_FALSE(t.EnsureRoot(other, 1'700'000'000'000'000).has_value());
  EXPECT_EQ(drops.Count("root_mint", "refused_start_unreadable"), 1u);
  EXPECT_EQ(t.RecordHarnessSession("h", other), HarnessBinding::kUntracked);
  EXPECT_EQ(t.JudgeHarnessClaim("h", other, "x"), HarnessClaim::kUnknown);
  t.EnrichFromProxy(other, ProxyEnrichment{.model = "m"});
  t.EndAllActive();
  t.ReapOnce();
  EXPECT_TRUE(t.ActiveSessions().empty());
  EXPECT_EQ(t.RootTokenStats(), (std::map<std::string, std::uint64_t>{
                                    {"root_token_unreadable", 0}, {"root_token_gone", 0}, {"root_token_start_changed", 0}}));
}

}  // namespace
}  // namespace tovra::unisession
