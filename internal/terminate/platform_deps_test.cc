// This build's process operations over a tree of the test's own processes:
// a root leading its own session with three children (one ignoring SIGTERM,
// one forking when it takes SIGTERM, one that dropped to another user), and
// a sibling of the root beside it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "internal/procscan/process_facts.h"
#include "internal/terminate/terminate.h"
#include "internal/testutil/own_child.h"
#include "internal/testutil/run_as.h"
#include "internal/testutil/temp_env.h"

namespace tovra::terminate {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

bool Running(std::int64_t pid) { return platform::ProbeProcess(pid) == platform::ProcessLiveness::kRunning; }

std::int64_t ReadPID(const fs::path& file) {
  const std::string text = testutil::ReadFile(file);
  std::int64_t pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

std::string LocalIDOf(std::int64_t pid, std::chrono::microseconds shift = {}) {
  auto start = procscan::ProcessStartTime(pid);
  EXPECT_TRUE(start) << start.error().Text();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(start->time_since_epoch()) + shift;
  return std::to_string(pid) + "-" + std::to_string(us.count());
}

// Orphans of the tree come back to this test (so they stay in its process
// scope and it can reap them) while the object lives.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};

class PlatformDepsTest : public ::testing::Test {
 protected:
  testutil::TempEnv env_;
  Subreaper reaper_;
};

TEST_F(PlatformDepsTest, EndsTheTreeButNotTheOtherUsersChildTheSiblingOrTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping a child to another user needs root (sessions and CI run as root)";
  const fs::path ready = env_.Path("ready");
  const fs::path late = env_.Path("late");
  const fs::path other = env_.Path("other");
  const fs::path sibling_log = env_.Path("sibling");
  const std::string script =
      "sh -c 'trap \"\" TERM; while :; do sleep 0.2; done' &\n"
      "sh -c 'trap \"sleep 30 & echo \\$! > " + late.string() + "\" TERM; while :; do sleep 0.2; done' &\n"
      "setpriv --reuid=65534 --regid=65534 --clear-groups sleep 300 &\n"
      "echo $! > " + other.string() + "\n"
      ": > " + ready.string() + "\n"
      "wait\n";
  testutil::OwnChild root("/usr/bin/setsid", {"setsid", "/bin/sh", "-c", script});
  testutil::OwnChild sibling("/bin/sh", {"sh", "-c", "trap 'echo TERM >> " + sibling_log.string() +
                                                          "' TERM; trap 'echo CONT >> " + sibling_log.string() +
                                                          "' CONT; while :; do sleep 0.1; done"});
  ASSERT_TRUE(testutil::WaitUntil([&] { return fs::exists(ready); }));
  const std::int64_t other_pid = ReadPID(other);
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto info = platform::ReadProcess(static_cast<int>(other_pid));
    return info && info->uid == testutil::kNobody && info->name == "sleep";
  }));
  // Three shells and their sleeps below the root.
  ASSERT_TRUE(testutil::WaitUntil([&] { return procscan::ProcessDescendants(root.pid()).size() >= 5; }));

  const Report rep = Terminate(LocalIDOf(root.pid()), root.pid(), {}, PlatformDeps(nullptr));
  EXPECT_FALSE(rep.error) << (rep.error ? rep.error->Text() : "");
  EXPECT_EQ(rep.result.Outcome, "terminated") << rep.result.Detail;
  EXPECT_TRUE(rep.result.UsedSIGKILL);
  EXPECT_TRUE(rep.result.RootLeadsGroup);
  const std::int64_t late_pid = ReadPID(late);
  ASSERT_GT(late_pid, 0);
  EXPECT_THAT(rep.result.LatePIDs, Contains(late_pid));
  EXPECT_THAT(rep.result.SkippedRecycled, Contains(other_pid));
  EXPECT_THAT(rep.result.SignalledPIDs, Not(Contains(other_pid)));
  EXPECT_THAT(rep.result.SignalledPIDs, Contains(static_cast<std::int64_t>(root.pid())));
  EXPECT_THAT(rep.result.SignalledPIDs, Not(Contains(static_cast<std::int64_t>(sibling.pid()))));
  EXPECT_THAT(rep.result.SurvivedPIDs, ElementsAre());
  for (std::int64_t pid : rep.result.SignalledPIDs) EXPECT_FALSE(Running(pid)) << pid;

  // The other user's child runs on; the test ends it. The sibling never saw
  // a signal, and the caller is here.
  EXPECT_TRUE(Running(other_pid));
  EXPECT_TRUE(Running(sibling.pid()));
  EXPECT_FALSE(fs::exists(sibling_log)) << testutil::ReadFile(sibling_log);
  ::kill(static_cast<pid_t>(other_pid), SIGKILL);
}

TEST_F(PlatformDepsTest, ARootWithAnotherStartIsRefusedAsRecycled) {
  testutil::OwnChild root("/usr/bin/setsid", {"setsid", "/bin/sh", "-c", "read x"});
  ASSERT_TRUE(testutil::WaitUntil([&] { return procscan::ReadProcessCommand(root.pid()).has_value(); }));
  const Report rep =
      Terminate(LocalIDOf(root.pid(), std::chrono::seconds(5)), root.pid(), {}, PlatformDeps(nullptr));
  ASSERT_TRUE(rep.error);
  EXPECT_EQ(rep.error->Text(), "root pid start time does not match the session; pid was recycled");
  EXPECT_THAT(rep.result.SkippedRecycled, ElementsAre(root.pid()));
  EXPECT_TRUE(Running(root.pid()));
}

TEST_F(PlatformDepsTest, SignalsGoOnlyToTheProcessThatStartedThen) {
  testutil::OwnChild child("/bin/sh", {"sh", "-c", "read x"});
  ASSERT_TRUE(testutil::WaitUntil([&] { return procscan::ReadProcessCommand(child.pid()).has_value(); }));
  const Deps d = PlatformDeps(nullptr);
  auto start = d.StartTime(child.pid());
  ASSERT_TRUE(start);
  auto wrong = d.Signal(child.pid(), kSIGKILL, *start + std::chrono::seconds(3));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "pid " + std::to_string(child.pid()) + " is no longer the process this order met");
  EXPECT_TRUE(Running(child.pid()));
  EXPECT_EQ(d.Users(child.pid()), (ProcessUsers{::getuid(), ::geteuid()}));
  // The caller is outside its own process scope: never signalled.
  EXPECT_FALSE(d.Signal(::getpid(), 0, std::nullopt));
  EXPECT_FALSE(d.Users(::getpid()));

  ASSERT_TRUE(d.Signal(child.pid(), kSIGKILL, *start));
  EXPECT_TRUE(child.WaitZombie());
  const pid_t pid = child.pid();
  child.EndAndReap();
  auto gone = d.Signal(pid, kSIGTERM, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(d.Alive(pid));
}

}  // namespace
}  // namespace tovra::terminate
