#include "internal/approval/breaker/breaker.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::approval {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

class BreakerTest : public ::testing::Test {
 protected:
  std::string Dir() { return env_.Path("data").string(); }
  fs::path File() { return env_.Path("data/approval-breaker.json"); }
  void SetUp() override { fs::create_directories(Dir()); }
  testutil::TempEnv env_;
};

TEST_F(BreakerTest, TripAndReset) {
  ApprovalBreaker b = ApprovalBreaker::Open(Dir());
  EXPECT_FALSE(b.Tripped("alice", "codex"));
  EXPECT_EQ(b.Count(), 0);
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  ASSERT_TRUE(b.Trip("alice", "codex", at).has_value());
  EXPECT_EQ(ReadFile(File()), R"({"version":1,"tripped":{"alice\u0000codex":"2026-01-01T00:00:00Z"}})");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(b.Trip("alice", "codex", at + std::chrono::seconds(5)).has_value());
  EXPECT_EQ(ReadFile(File()), R"({"version":1,"tripped":{"alice\u0000codex":"2026-01-01T00:00:00Z"}})");
  ASSERT_TRUE(b.Trip("alice", "claude-code", at).has_value());
  ASSERT_TRUE(b.Trip("bob", "claude-code", at).has_value());
  EXPECT_TRUE(b.Tripped("bob", "claude-code"));

  // Another process clears Claude Code for every user; the codex pair stays.
  EXPECT_EQ(ResetApprovalBreakerFor(Dir(), "", "claude-code").value(), 2);
  b.Refresh();
  EXPECT_EQ(b.Count(), 1);
  EXPECT_FALSE(b.Tripped("bob", "claude-code"));
  EXPECT_EQ(b.ResetHarness("", "claude-code").value(), 0);
  EXPECT_EQ(b.ResetHarness("alice", "codex").value(), 1);
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(BreakerTest, UnreadableFileFailsClosedAndResetsWhole) {
  WriteFile(File(), "{}");
  ApprovalBreaker b = ApprovalBreaker::Open(Dir());
  EXPECT_TRUE(b.Tripped("anyone", "cursor"));
  EXPECT_EQ(b.Count(), -1);
  EXPECT_EQ(b.ResetHarness("", "claude-code").value(), -1);
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(b.Count(), 0);
}

}  // namespace
}  // namespace tovra::approval
