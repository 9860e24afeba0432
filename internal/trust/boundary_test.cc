#include "internal/trust/boundary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::trust {
namespace {

class BoundaryTest : public ::testing::Test {
 protected:
  void Launch(int64_t pid, int64_t ppid = 1) { b_.ObserveExec(set_.get(), pid, ppid, "/opt/hooks/run.sh", {}, false); }
  void Exec(int64_t pid, int64_t ppid, bool agent_root = false) {
    b_.ObserveExec(set_.get(), pid, ppid, "/usr/bin/cat", {"cat"}, agent_root);
  }
  std::shared_ptr<const CommandSet> set_ = NewCommandSet({"/opt/hooks/run.sh --fast"}, "/home/u");
  Boundary b_;
};

TEST_F(BoundaryTest, RootsDescendantsAndExits) {
  Launch(10);
  EXPECT_EQ(b_.Root(10), std::make_pair(int64_t{10}, true));
  Exec(11, 10);
  Exec(12, 11);
  EXPECT_EQ(b_.Root(12), std::make_pair(int64_t{10}, true));
  Exec(13, 99);  // parent outside
  EXPECT_FALSE(b_.Contains(13));
  b_.Forget(11);
  EXPECT_FALSE(b_.Contains(11));
  EXPECT_TRUE(b_.Contains(12));
  EXPECT_EQ(b_.Snapshot().Members, 2);
  EXPECT_EQ(b_.Snapshot().Roots, 1u);
  EXPECT_EQ(StatsJSON(b_.Snapshot()), R"({"Members":2,"Roots":1,"Refused":0})");
}

TEST_F(BoundaryTest, AnAgentRootIsNeverInside) {
  Launch(10);
  Exec(20, 10);
  Exec(20, 10, true);
  EXPECT_FALSE(b_.Contains(20));
  Exec(21, 10, true);
  EXPECT_FALSE(b_.Contains(21));
  EXPECT_EQ(b_.Snapshot().Roots, 1u);
  EXPECT_EQ(b_.Snapshot().Refused, 0u);
}

TEST_F(BoundaryTest, ALaunchOfAMemberBecomesItsOwnRoot) {
  Launch(10);
  Exec(11, 10);
  Launch(11, 10);
  EXPECT_EQ(b_.Root(11), std::make_pair(int64_t{11}, true));
  EXPECT_EQ(b_.Snapshot().Roots, 2u);
}

TEST_F(BoundaryTest, AFullBoundaryRefuses) {
  for (int64_t pid = 1; pid <= static_cast<int64_t>(kBoundaryCap); ++pid) Launch(pid);
  Launch(100000);
  Exec(100001, 5);
  Launch(5);  // already a member, yet refused: the boundary is full
  const Stats s = b_.Snapshot();
  EXPECT_EQ(s.Members, static_cast<int64_t>(kBoundaryCap));
  EXPECT_EQ(s.Refused, 3u);
  EXPECT_FALSE(b_.Contains(100000));
  EXPECT_FALSE(b_.Contains(100001));
  b_.Forget(1);
  Exec(100001, 5);
  EXPECT_TRUE(b_.Contains(100001));
}

TEST_F(BoundaryTest, NonPositiveIdsAndAMissingBoundaryOrSet) {
  Launch(0);
  Launch(-3);
  EXPECT_EQ(b_.Snapshot().Roots, 0u);
  EXPECT_FALSE(b_.Contains(0));
  b_.ObserveExec(nullptr, 10, 1, "/opt/hooks/run.sh", {}, false);
  EXPECT_FALSE(b_.Contains(10));
  ObserveExec(nullptr, set_.get(), 10, 1, "/opt/hooks/run.sh", {}, false);
  Forget(nullptr, 10);
  EXPECT_FALSE(Contains(nullptr, 10));
  EXPECT_EQ(Root(nullptr, 10), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(StatsOf(nullptr).Members, 0);
}

}  // namespace
}  // namespace tovra::trust
