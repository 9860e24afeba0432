#include "internal/approval/breaker/breaker.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Trips and resets from several processes at once, each a breaker of its
// own as the daemon and an onboarding command are: no trip is lost to a
// reset or to another trip, the file is never torn, and no temporary file
// is left behind.
TEST_F(BreakerTest, TripsAndResetsFromSeveralProcessesAtOnce) {
  constexpr int kTrippers = 4;
  constexpr int kPairs = 25;
  {
    ApprovalBreaker seed = ApprovalBreaker::Open(Dir());
    for (int i = 0; i < kPairs; ++i) {
      ASSERT_TRUE(seed.Trip("user" + std::to_string(i), "claude-code", std::chrono::system_clock::now()));
    }
  }
  std::vector<pid_t> kids;
  for (int p = 0; p < kTrippers + 1; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kPairs; ++i) {
        if (p == kTrippers) {
          // The resetter: clears claude-code, over and over.
          if (!ResetApprovalBreakerFor(Dir(), "", "claude-code")) ++bad;
        } else {
          ApprovalBreaker b = ApprovalBreaker::Open(Dir());
          if (b.Count() < 0) ++bad;  // a torn file reads as unreadable
          if (!b.Trip("p" + std::to_string(p) + "-" + std::to_string(i), "codex", std::chrono::system_clock::now())) {
            ++bad;
          }
        }
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ApprovalBreaker b = ApprovalBreaker::Open(Dir());
  EXPECT_EQ(b.Count(), kTrippers * kPairs);
  for (int p = 0; p < kTrippers; ++p) {
    for (int i = 0; i < kPairs; ++i) {
      EXPECT_TRUE(b.Tripped("p" + std::to_string(p) + "-" + std::to_string(i), "codex"));
    }
  }
  EXPECT_FALSE(b.Tripped("user0", "claude-code"));
  for (const auto& e : fs::directory_iterator(Dir())) {
    EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
  }
}

// A link planted at the file's path is neither read nor written through:
// it fails closed, and a reset replaces the link, not its target.
TEST_F(BreakerTest, ALinkAtThePathIsNotFollowed) {
  const fs::path target = env_.Path("elsewhere.json");
  WriteFile(target, R"({"version":1,"tripped":{}})");
  fs::create_symlink(target, File());
  ApprovalBreaker b = ApprovalBreaker::Open(Dir());
  EXPECT_EQ(b.Count(), -1);
  EXPECT_TRUE(b.Trip("alice", "codex", std::chrono::system_clock::now()));
  EXPECT_TRUE(b.Tripped("bob", "claude-code"));
  auto reset = b.ResetHarness("", "codex");
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, -1);
  EXPECT_TRUE(b.Trip("alice", "codex", std::chrono::system_clock::now()));
  EXPECT_FALSE(fs::is_symlink(File()));
  EXPECT_EQ(ReadFile(target), R"({"version":1,"tripped":{}})");
}

}  // namespace
}  // namespace tovra::approval
