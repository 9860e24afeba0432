#include "internal/unisession/tracker.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/unisession/session_ids.h"
#include "internal/unisession/testing_test.h"

namespace tovra::unisession {
namespace {

using namespace std::chrono_literals;
using testing::DropScope;
using testing::FakeInspector;
using testing::FakeProcess;
using testing::Recorder;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000));

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() : clk_(kT0) {}

  std::unique_ptr<Tracker> Make(bool with_callback = true) {
    std::vector<Option> opts = {WithClock(clk_), WithInspector(insp_), WithoutReaper(), WithSelfPID(testing::kTestSelfPID), WithHomesRoot(Empty())};
    if (with_callback) opts.push_back(WithLifecycleCallback(rec_.Callback()));
    return std::make_unique<Tracker>(std::move(opts));
  }
  // A folder with no homes, so no session file is ever found.
  static std::string Empty() { return "/nonexistent-tovra-test-homes"; }

  AgentInfo Agent(std::int64_t pid, std::string platform = "claude-code", std::int64_t start_us = 0) {
    AgentInfo a;
    a.pid = pid;
    a.ppid = 1;
    a.platform = std::move(platform);
    a.start_time_us = start_us != 0 ? start_us : 1'700'000'000'000'000 + pid;
    a.started_at = TimePoint(std::chrono::microseconds(a.start_time_us));
    insp_->procs[pid].alive = true;
    return a;
  }

  clock::Fake clk_;
  std::shared_ptr<FakeInspector> insp_ = std::make_shared<FakeInspector>();
  Recorder rec_;
  DropScope drops_;
};

TEST_F(TrackerTest, UnknownPidIsOrphanAndTheWalkIsCachedFor5s) {
  auto t = Make();
  auto [s, conf] = t->SessionByPIDWithConfidence(5000);
  EXPECT_FALSE(s.has_value());
  EXPECT_EQ(conf, AttributionConfidence::kOrphan);
  EXPECT_EQ(ConfidenceWord(conf), "orphan");
  EXPECT_EQ(t->UnresolvedCountForTesting(), 1u);
  // A parent appears that is a live root: within 5 s the cache still answers.
  t->Bootstrap({Agent(100)});
  insp_->procs[5000].ppid = 100;
  EXPECT_FALSE(t->SessionByPID(5000).has_value());
  clk_.Advance(5s);
  auto [walked, c2] = t->SessionByPIDWithConfidence(5000);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->root_pid, 100);
  EXPECT_EQ(c2, AttributionConfidence::kWalked);
  EXPECT_FALSE(TrustedForDivergence(c2));
}

TEST_F(TrackerTest, NegativeCacheIsDiscardedPast4095Entries) {
  auto t = Make();
  for (std::int64_t pid = 10000; pid < 10000 + 4096; ++pid) (void)t->SessionByPID(pid);
  EXPECT_EQ(t->UnresolvedCountForTesting(), 4096u);
  (void)t->SessionByPID(99999);
  EXPECT_EQ(t->UnresolvedCountForTesting(), 1u);
}

TEST_F(TrackerTest, DirectChildAndTrustedRoot) {
  auto t = Make();
  AgentInfo root = Agent(100);
  ASSERT_EQ(t->Bootstrap({root}), 1);
  ASSERT_EQ(t->EnrollDescendants({{100, 1}, {101, 100}}), std::make_pair(1, 0));
  auto [d, cd] = t->SessionByPIDWithConfidence(100);
  ASSERT_TRUE(d);
  EXPECT_EQ(cd, AttributionConfidence::kDirect);
  EXPECT_EQ(d->id, LocalSessionID(100, root.start_time_us));
  EXPECT_TRUE(d->child_pids.empty());
  EXPECT_EQ(d->child_count, 1);
  auto [c, cc] = t->SessionByPIDWithConfidence(101);
  ASSERT_TRUE(c);
  EXPECT_EQ(cc, AttributionConfidence::kChild);
  EXPECT_TRUE(TrustedForDivergence(cc));
  EXPECT_EQ(t->RootPIDForTrustedChild(100), std::optional<std::int64_t>(100));
  EXPECT_EQ(t->RootPIDForTrustedChild(101), std::optional<std::int64_t>(100));
  EXPECT_FALSE(t->RootPIDForTrustedChild(5555).has_value());
  // RootPIDForTrustedChild never walks: nothing is marked unresolved.
  EXPECT_EQ(t->UnresolvedCountForTesting(), 0u);
}

TEST_F(TrackerTest, DrainingSessionEndsWithItsLastChild) {
  auto t = Make();
  t->Bootstrap({Agent(200)});
  t->EnrollDescendants({{200, 1}, {201, 200}});
  t->HandleESEvent(ESEvent{.type = "exit", .timestamp = kT0, .pid = 200});
  t->HandleESEvent(ESEvent{.type = "fork", .timestamp = kT0, .pid = 202, .ppid = 201});
  t->HandleESEvent(ESEvent{.type = "exit", .timestamp = kT0, .pid = 201});
  ASSERT_TRUE(t->SessionByPID(202).has_value());
  EXPECT_EQ(t->SessionByPID(202)->state, kStateDraining);
  t->HandleESEvent(ESEvent{.type = "exit", .timestamp = kT0, .pid = 202});
  EXPECT_FALSE(t->SessionByPID(200).has_value());
  auto [none, conf] = t->SessionByPIDWithConfidence(202);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(conf, AttributionConfidence::kOrphan);
  EXPECT_EQ(rec_.CountOf(kSessionEnd), 1);
  EXPECT_TRUE(t->EndedSessionByRootPID(200).has_value());
}

TEST_F(TrackerTest, ReaperEndsDeadRootsAndIdleDrainingSessions) {
  auto t = Make();
  t->Bootstrap({Agent(100), Agent(200)});
  t->EnrollDescendants({{100, 1}, {101, 100}, {200, 1}, {201, 200}});
  rec_.Take();
  // 100 dies: ended at the next tick with its children unmapped.
  insp_->procs[100].alive = false;
  t->ReapOnce();
  EXPECT_FALSE(t->SessionByPID(100).has_value());
  EXPECT_FALSE(t->RootPIDForTrustedChild(101).has_value());
  auto ended = t->EndedSessionByRootPID(100);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->ended_at, kT0);
  // 200 drains; idle for 70 s is not yet past the timeout, 70 s + 1 ns is.
  t->HandleESEvent(ESEvent{.type = "exit", .timestamp = kT0, .pid = 200});
  insp_->procs[200].alive = false;
  clk_.Advance(70s);
  t->ReapOnce();
  ASSERT_TRUE(t->SessionByPID(200).has_value());
  // One event from the remaining child restarts the 70 s.
  t->HandleESEvent(ESEvent{.type = "write", .timestamp = kT0 + 70s, .pid = 201});
  clk_.Advance(69s);
  t->ReapOnce();
  ASSERT_TRUE(t->SessionByPID(200).has_value());
  clk_.Advance(2s);
  t->ReapOnce();
  EXPECT_FALSE(t->SessionByPID(200).has_value());
  int ends = 0;
  for (const auto& d : rec_.Take()) {
    if (d.word == kSessionEnd) {
      ++ends;
      EXPECT_EQ(d.state, kStateEnded);
    }
  }
  EXPECT_EQ(ends, 2);
  // The ended record of 100 is found for 30 min inclusive.
  clk_.SetWall(kT0 + 30min);
  EXPECT_TRUE(t->EndedSessionByRootPID(100).has_value());
  clk_.SetWall(kT0 + 30min + 1us);
  EXPECT_FALSE(t->EndedSessionByRootPID(100).has_value());
}

TEST_F(TrackerTest, EndedListCapAndReplacement) {
  auto t = Make(false);
  for (int i = 0; i < 513; ++i) {
    const std::int64_t pid = 1000 + i;
    t->Bootstrap({Agent(pid)});
    clk_.Advance(1ms);
    t->HandleESEvent(ESEvent{.type = "exit", .timestamp = clk_.Now().wall, .pid = pid});
  }
  EXPECT_FALSE(t->EndedSessionByRootPID(1000).has_value());  // the earliest went
  EXPECT_TRUE(t->EndedSessionByRootPID(1001).has_value());
  EXPECT_TRUE(t->EndedSessionByRootPID(1512).has_value());
  // A root pid that ends twice keeps only the later entry.
  t->Bootstrap({Agent(1512, "codex", 42)});
  clk_.Advance(1s);
  t->HandleESEvent(ESEvent{.type = "exit", .timestamp = clk_.Now().wall, .pid = 1512});
  auto e = t->EndedSessionByRootPID(1512);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->platform, "codex");
  EXPECT_EQ(e->session_id, "1512-42");
}

TEST_F(TrackerTest, EndAllActiveDeliversOnceAndKeepsNoEndedEntry) {
  auto t = Make();
  t->Bootstrap({Agent(100), Agent(200, "codex")});
  t->EnrollDescendants({{100, 1}, {101, 100}, {200, 1}, {201, 200}});
  ASSERT_EQ(t->RecordHarnessSession("h-1", 100), HarnessBinding::kBound);
  rec_.Take();
  t->EndAllActive();
  EXPECT_EQ(rec_.CountOf(kSessionEnd), 2);
  EXPECT_TRUE(t->ActiveSessions().empty());
  EXPECT_FALSE(t->RootPIDForTrustedChild(101).has_value());
  EXPECT_FALSE(t->RootPIDForTrustedChild(201).has_value());
  EXPECT_FALSE(t->EndedSessionByRootPID(100).has_value());
  EXPECT_FALSE(t->SessionByHarnessID("h-1").has_value());
  t->EndAllActive();
  EXPECT_EQ(rec_.CountOf(kSessionEnd), 2);
}

TEST_F(TrackerTest, ActiveSessionsAndPlatformCounts) {
  auto t = Make();
  t->Bootstrap({Agent(100), Agent(200, "codex"), Agent(300, "codex")});
  t->EnrollDescendants({{100, 1}, {101, 100}, {102, 100}, {103, 100}, {200, 1}, {300, 1}});
  auto all = t->ActiveSessions();
  ASSERT_EQ(all.size(), 3u);
  for (const Session& s : all) {
    EXPECT_TRUE(s.child_pids.empty());
    if (s.root_pid == 100) {
      EXPECT_EQ(s.child_count, 3);
    }
  }
  EXPECT_EQ(t->ActiveByPlatform(), (std::map<std::string, int>{{"claude-code", 1}, {"codex", 2}}));
}

TEST_F(TrackerTest, WorkingDirectoryIsTriedThreeTimes) {
  auto t = Make();
  t->Bootstrap({Agent(100)});
  const int at_bootstrap = insp_->wd_reads;
  for (int i = 0; i < 5; ++i) t->ReapOnce();
  EXPECT_EQ(insp_->wd_reads - at_bootstrap, 3);
  EXPECT_EQ(t->SessionByPID(100)->working_dir, "");
  insp_->procs[200].working_dir = "/work/p";
  t->Bootstrap({Agent(200)});
  EXPECT_EQ(t->SessionByPID(200)->working_dir, "/work/p");
}

TEST_F(TrackerTest, TerminateTargetByCloudSessionID) {
  auto t = Make();
  t->Bootstrap({Agent(100)});
  t->EnrollDescendants({{100, 1}, {101, 100}, {102, 100}});
  const std::string local = t->SessionByPID(100)->id;
  const std::string cloud = CloudSessionUUID(local);
  t->HandleESEvent(ESEvent{.type = "exit", .timestamp = kT0, .pid = 100});  // draining
  auto target = t->TerminateTargetByCloudSessionID(cloud);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->local_id, local);
  EXPECT_EQ(target->root_pid, 100);
  EXPECT_EQ(target->state, kStateDraining);
  std::vector<std::int64_t> kids = target->child_pids;
  std::sort(kids.begin(), kids.end());
  EXPECT_EQ(kids, (std::vector<std::int64_t>{101, 102}));
  std::string upper = cloud;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(t->TerminateTargetByCloudSessionID(upper).has_value());
  EXPECT_FALSE(t->TerminateTargetByCloudSessionID(" " + cloud).has_value());
  EXPECT_FALSE(t->TerminateTargetByCloudSessionID("").has_value());
}

TEST_F(TrackerTest, LifecycleWithoutCallbackRetriedOnNextBootstrap) {
  auto t = std::make_unique<Tracker>(
      std::vector<Option>{WithClock(clk_), WithInspector(insp_), WithoutReaper(), WithSelfPID(testing::kTestSelfPID), WithHomesRoot(Empty())});
  ASSERT_EQ(t->Bootstrap({Agent(100)}), 1);
  EXPECT_FALSE(t->SessionByPID(100)->start_emitted);
  // A tracker cannot gain a callback later; a new one with a callback
  // delivers the start on creation and never again on a refresh.
  auto u = Make();
  ASSERT_EQ(u->Bootstrap({Agent(100)}), 1);
  EXPECT_EQ(u->Bootstrap({Agent(100)}), 0);
  EXPECT_EQ(rec_.CountOf(kSessionStart), 1);
  EXPECT_TRUE(u->SessionByPID(100)->start_emitted);
}

TEST_F(TrackerTest, ReapLoopEndsOnStop) {
  auto start = std::chrono::steady_clock::now();
  {
    Tracker t({WithInspector(insp_), WithHomesRoot(Empty())});
    t.Stop();
    t.Stop();
  }
  { Tracker t({WithInspector(insp_), WithHomesRoot(Empty())}); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace tovra::unisession
