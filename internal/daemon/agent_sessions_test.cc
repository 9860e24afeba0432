#include "internal/daemon/agent_sessions.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/hook_intake.h"
#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/testutil/own_child.h"
#include "internal/testutil/temp_env.h"
#include "internal/unisession/session_ids.h"
#include "internal/unisession/testing_test.h"

namespace tovra::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using unisession::testing::FakeInspector;

std::shared_ptr<unisession::Tracker> FakeTracker(std::shared_ptr<FakeInspector> insp,
                                                 unisession::LifecycleCallback cb = nullptr) {
  std::vector<unisession::Option> opts = {unisession::WithInspector(std::move(insp)), unisession::WithoutReaper(),
                                          unisession::WithSelfPID(unisession::testing::kTestSelfPID),
                                          unisession::WithHomesRoot("/nonexistent-tovra-test-homes")};
  if (cb) opts.push_back(unisession::WithLifecycleCallback(std::move(cb)));
  return std::make_shared<unisession::Tracker>(std::move(opts));
}

unisession::AgentInfo Agent(std::int64_t pid, std::shared_ptr<FakeInspector>& insp) {
  insp->procs[pid].alive = true;
  return unisession::AgentInfo{.pid = pid, .ppid = 1, .platform = "claude-code",
                               .started_at = unisession::TimePoint(std::chrono::microseconds(77)),
                               .start_time_us = 77};
}

TEST(HookSessionsTest, AnswersInTheHookIntakesTerms) {
  auto insp = std::make_shared<FakeInspector>();
  auto t = FakeTracker(insp);
  t->Bootstrap({Agent(100, insp)});
  t->EnrollDescendants({{100, 1}, {101, 100}});
  HookSessions hs(t);
  auto s = hs.SessionByPID(101);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id, "100-77");
  EXPECT_EQ(s->root_pid, 100);
  EXPECT_EQ(s->platform, "claude-code");
  EXPECT_FALSE(hs.SessionByPID(555).has_value());
  ASSERT_EQ(t->RecordHarnessSession("h", 101), unisession::HarnessBinding::kBound);
  EXPECT_EQ(hs.JudgeHarnessClaim("h", 100, "100-77"), hookadmit::HarnessClaim::kSameSession);
  EXPECT_EQ(hs.JudgeHarnessClaim("h", 200, "200-1"), hookadmit::HarnessClaim::kOtherSession);
  EXPECT_EQ(hs.JudgeHarnessClaim("zz", 100, "100-77"), hookadmit::HarnessClaim::kNoBinding);
  EXPECT_EQ(hs.EnsureRoot(100, 77)->root_pid, 100);
  EXPECT_FALSE(hs.EnsureRoot(300, 5).has_value());  // no start readable
}

TEST(TrackerSessionsTest, ViewsAndTheShutdownStep) {
  auto insp = std::make_shared<FakeInspector>();
  int ends = 0;
  auto t = FakeTracker(insp, [&](const unisession::Session&, std::string_view w) { ends += w == "session_end"; });
  t->Bootstrap({Agent(100, insp)});
  t->EnrollDescendants({{100, 1}, {101, 100}});
  TrackerSessions v(t);
  EXPECT_EQ(v.ActiveCount(), 1u);
  EXPECT_EQ(v.CloudSessionIDForPID(101), unisession::CloudSessionUUID("100-77"));
  EXPECT_EQ(v.RootPIDForTrustedChild(101), std::optional<std::int64_t>(100));
  v.EndAllActive();
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(v.ActiveCount(), 0u);
  EXPECT_EQ(v.CloudSessionIDForPID(101), std::nullopt);
}

TEST(WireHookIntakeTest, TheTrackerSlotReachesTheIntake) {
  HookLaneParts lane;
  HookIntake h = WireHookIntake(lane);
  ASSERT_TRUE(lane.attach_session_tracker);
  EXPECT_EQ(h.intake->tracker, nullptr);
  auto insp = std::make_shared<FakeInspector>();
  auto hs = std::make_shared<HookSessions>(FakeTracker(insp));
  lane.attach_session_tracker(hs);
  EXPECT_EQ(h.intake->tracker, hs);
}

TEST(BuildAgentSessionTrackerTest, BuildsWithTheRegistryOrWarnsWithoutIt) {
  testutil::TempEnv env;
  auto capture = std::make_shared<log::CaptureWriter>();
  log::SetWriter(capture);
  {
    DaemonParts parts;
    HookIntake h = WireHookIntake(parts.hook_lane);
    DaemonBuild b;
    b.data_dir = env.Path("data").string();
    BuildAgentSessionTracker(parts, b);
    ASSERT_NE(parts.session_tracker, nullptr);
    ASSERT_NE(parts.sessions, nullptr);
    ASSERT_NE(h.intake->tracker, nullptr);
    EXPECT_EQ(parts.cloud_session_uuid("abc"), "d0f43631-f72a-547f-b040-a23d979ed158");
    EXPECT_EQ(b.release_on_failure.size(), 1u);
    b.RunReleases();
    BuildProcessScannerService(parts);
    ASSERT_NE(parts.scanner, nullptr);
    ASSERT_NE(parts.process_scanner, nullptr);
    parts.session_tracker->Stop();
  }
  {
    // A data folder that is a file: the registry cannot open.
    testutil::WriteFile(env.Path("blocked"), "x");
    DaemonParts parts;
    DaemonBuild b;
    b.data_dir = env.Path("blocked").string();
    BuildAgentSessionTracker(parts, b);
    EXPECT_NE(parts.session_tracker, nullptr);
    EXPECT_TRUE(b.release_on_failure.empty());
    std::string all;
    for (const std::string& w : capture->Writes()) all += w;
    EXPECT_THAT(all, HasSubstr("auth: open db for unisession resolver: "));
    EXPECT_THAT(all, HasSubstr("(sessions will lack agent_id fallback)"));
  }
  log::SetWriter(nullptr);
}

TEST(ScannerServiceTest, RunsUntilStoppedAndReportsNothing) {
  // The scanner lists real processes: only this test's own children are in
  // scope, so agents that other programs start on this machine meanwhile
  // are not reported.
  testutil::OwnProcessScope scope;
  auto insp = std::make_shared<FakeInspector>();
  auto t = FakeTracker(insp);
  ScannerService svc(t, 10ms);
  ASSERT_TRUE(svc.Start(task::Background()).has_value());
  std::this_thread::sleep_for(30ms);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc.Stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(svc.ActiveCount(), 0);
  EXPECT_TRUE(svc.scanner().Current().empty());
  EXPECT_TRUE(t->ActiveSessions().empty());
}

TEST(ScannerServiceTest, AReportBootstrapsAndATickEnrols) {
  auto insp = std::make_shared<FakeInspector>();
  insp->procs[100].alive = true;
  auto t = FakeTracker(insp);
  ScannerService svc(t, 1h);
  svc.scanner().SetListerForTesting([](std::int64_t) {
    procscan::Scanner::Listing l;
    l.agents = {procscan::AgentProcess{.platform = "cursor", .pid = 100, .ppid = 1, .binary_path = "/opt/cursor",
                                       .start_time_us = 9}};
    l.all = {{100, 1, "cursor"}, {101, 100, "bash"}};
    return l;
  });
  ASSERT_TRUE(svc.Start(task::Background()).has_value());
  for (int i = 0; i < 500 && !t->RootPIDForTrustedChild(101); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(svc.Stop().has_value());
  auto s = t->SessionByPID(101);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->root_pid, 100);
  EXPECT_EQ(s->team_id, "VDXQ22DGB9");  // from the signature table
  EXPECT_EQ(s->signing_id, "com.todesktop.230313mzl4w4u92");
}

}  // namespace
}  // namespace tovra::daemon
