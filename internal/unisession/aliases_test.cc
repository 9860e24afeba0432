#include <gtest/gtest.h>

#include "internal/unisession/testing_test.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

using namespace std::chrono_literals;
using testing::DropScope;
using testing::FakeInspector;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000));

class AliasTest : public ::testing::Test {
 protected:
  AliasTest() : clk_(kT0) {
    t_ = std::make_unique<Tracker>(std::vector<Option>{WithClock(clk_), WithInspector(insp_), WithoutReaper(), WithSelfPID(testing::kTestSelfPID),
                                                       WithHomesRoot("/nonexistent-tovra-test-homes")});
    for (std::int64_t root : {100, 200, 300}) {
      insp_->procs[root].alive = true;
      t_->Bootstrap({AgentInfo{.pid = root, .ppid = 1, .platform = "claude-code",
                               .started_at = TimePoint(std::chrono::microseconds(root)), .start_time_us = root}});
    }
    t_->EnrollDescendants({{100, 1}, {101, 100}, {102, 100}, {200, 1}, {201, 200}, {300, 1}});
  }
  std::string Local(std::int64_t root) { return std::to_string(root) + "-" + std::to_string(root); }

  clock::Fake clk_;
  std::shared_ptr<FakeInspector> insp_ = std::make_shared<FakeInspector>();
  DropScope drops_;
  std::unique_ptr<Tracker> t_;
};

TEST(HarnessWordsTest, Words) {
  EXPECT_EQ(BindingWord(HarnessBinding::kIDTooLong), "id_too_long");
  EXPECT_EQ(BindingWord(static_cast<HarnessBinding>(42)), "unknown");
  EXPECT_EQ(ClaimWord(HarnessClaim::kOthers), "others");
  EXPECT_EQ(ClaimWord(static_cast<HarnessClaim>(0)), "invalid");
}

TEST_F(AliasTest, RecordingOutcomes) {
  struct Case {
    std::string id;
    std::int64_t pid;
    HarnessBinding want;
  };
  const Case cases[] = {
      {"  h-1 \t", 101, HarnessBinding::kBound},
      {"h-1", 101, HarnessBinding::kAlreadyBound},
      {"   ", 101, HarnessBinding::kEmpty},
      {std::string(129, 'x'), 101, HarnessBinding::kIDTooLong},
      {std::string(128, 'x'), 101, HarnessBinding::kBound},
      {"h-2", 9999, HarnessBinding::kUntracked},
      {"h-1", 201, HarnessBinding::kShared},
  };
  for (const Case& c : cases) EXPECT_EQ(t_->RecordHarnessSession(c.id, c.pid), c.want) << c.id.substr(0, 10);
  EXPECT_EQ(t_->SessionByPID(100)->agent_session_id, std::string(128, 'x'));
  // A third session claiming the shared id is judged "others".
  EXPECT_EQ(t_->JudgeHarnessClaim("h-1", 300, Local(300)), HarnessClaim::kOthers);
  EXPECT_EQ(t_->JudgeHarnessClaim("h-1", 100, Local(100)), HarnessClaim::kSenders);
  EXPECT_EQ(t_->JudgeHarnessClaim("nobody", 100, Local(100)), HarnessClaim::kUnknown);
  EXPECT_EQ(t_->JudgeHarnessClaim(" ", 100, Local(100)), HarnessClaim::kUnknown);
  EXPECT_EQ(t_->SessionByHarnessID("h-1")->root_pid, 200);  // the last declared
}

TEST_F(AliasTest, EightPerRootWithOrphanEviction) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(t_->RecordHarnessSession("id" + std::to_string(i), 101), HarnessBinding::kBound);
  EXPECT_EQ(t_->RecordHarnessSession("id8", 101), HarnessBinding::kOverCap);
  EXPECT_EQ(drops_.Count("harness_alias", "orphan_evicted"), 0u);
}

TEST_F(AliasTest, UnverifiedIsOrphanedEvictedFirstAndReboundByVerified) {
  EXPECT_EQ(t_->RecordUnverifiedHarnessSession("u-1", 101), HarnessBinding::kBound);
  EXPECT_EQ(t_->RecordHarnessSession("u-1", 102), HarnessBinding::kAlreadyBound);  // re-bound
  EXPECT_EQ(t_->RecordUnverifiedHarnessSession("u-2", 101), HarnessBinding::kBound);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(t_->RecordHarnessSession("v" + std::to_string(i), 101), HarnessBinding::kBound);
  // Full: u-2 is the only orphan and goes first.
  EXPECT_EQ(t_->RecordHarnessSession("v6", 101), HarnessBinding::kBound);
  EXPECT_EQ(drops_.Count("harness_alias", "orphan_evicted"), 1u);
  auto ids = t_->HarnessIDsForTesting(100);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "u-2"), 0);
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(t_->RecordHarnessSession("v7", 101), HarnessBinding::kOverCap);
}

TEST_F(AliasTest, ClaimsAcrossEndedSessionsFor30Minutes) {
  ASSERT_EQ(t_->RecordHarnessSession("h", 201), HarnessBinding::kBound);
  insp_->procs[200].alive = false;
  t_->ReapOnce();
  ASSERT_FALSE(t_->SessionByPID(200).has_value());
  EXPECT_EQ(t_->JudgeHarnessClaim("h", 200, Local(200)), HarnessClaim::kSenders);
  EXPECT_EQ(t_->JudgeHarnessClaim("h", 300, Local(300)), HarnessClaim::kOthers);
  EXPECT_EQ(t_->EndedSessionByHarnessID("h")->session_id, Local(200));
  clk_.Advance(30min + 1s);
  EXPECT_EQ(t_->JudgeHarnessClaim("h", 200, Local(200)), HarnessClaim::kUnknown);
  EXPECT_EQ(t_->JudgeHarnessClaim("h", 300, Local(300)), HarnessClaim::kUnknown);
  EXPECT_FALSE(t_->EndedSessionByHarnessID("h").has_value());
}

TEST_F(AliasTest, DeclarationsFollowTheirBinder) {
  ASSERT_EQ(t_->RecordHarnessSession("keep", 102), HarnessBinding::kBound);
  ASSERT_EQ(t_->RecordHarnessSession("moving", 101), HarnessBinding::kBound);
  EXPECT_EQ(t_->SessionByPID(100)->agent_session_id, "moving");
  // 101 is re-filed under 300: its declaration moves there.
  t_->HandleESEvent(ESEvent{.type = "exit", .timestamp = kT0, .pid = 101});
  // It left every live root: the declaration stays on 100, orphaned.
  EXPECT_EQ(t_->SessionByPID(100)->agent_session_id, "moving");
  EXPECT_EQ(t_->JudgeHarnessClaim("moving", 100, Local(100)), HarnessClaim::kSenders);
  t_->HandleESEvent(ESEvent{.type = "fork", .timestamp = kT0, .pid = 101, .ppid = 300});
  // Once orphaned it no longer follows the process.
  EXPECT_EQ(t_->SessionByHarnessID("moving")->root_pid, 100);
  // A binder moved directly between live roots takes its declarations along.
  ASSERT_EQ(t_->RecordHarnessSession("stay-200", 200), HarnessBinding::kBound);
  ASSERT_EQ(t_->RecordHarnessSession("with-201", 201), HarnessBinding::kBound);
  t_->EnrollDescendants({{100, 1}, {101, 300}, {102, 100}, {200, 1}, {201, 300}, {300, 1}});
  EXPECT_EQ(t_->SessionByHarnessID("with-201")->root_pid, 300);
  EXPECT_EQ(t_->SessionByPID(200)->agent_session_id, "stay-200");
  EXPECT_EQ(t_->SessionByPID(300)->agent_session_id, "with-201");
}

}  // namespace
}  // namespace tovra::unisession
