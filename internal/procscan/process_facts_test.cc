#include "internal/procscan/process_facts.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/platform/process_stat.h"
#include "internal/testutil/own_child.h"
#include "internal/testutil/temp_env.h"

namespace tovra::procscan {
namespace {

std::optional<std::uint32_t> ReadProcessUIDForTest(std::int64_t pid) { return ProcessUID(pid); }

TEST(ProcessCreationTimeTest, OutOfRangePidsFailWithoutLooking) {
  for (std::int64_t pid : {0LL, -5LL, 4294967296LL}) {
    auto r = ProcessCreationTime(pid);
    ASSERT_FALSE(r.has_value()) << pid;
    EXPECT_TRUE(Is(r.error(), kErrNoSuchProcess));
    EXPECT_EQ(r.error().Text(), "no such process: pid " + std::to_string(pid));
  }
}

TEST(ProcessCreationTimeTest, OwnProcessAndAMissingOne) {
  auto self = ProcessCreationTime(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().Text();
  EXPECT_LE(*self, std::chrono::system_clock::now());
  auto missing = ProcessCreationTime(2147483000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kErrNoSuchProcess));
  EXPECT_EQ(missing.error().Text().rfind("no such process: OpenProcess(2147483000): ", 0), 0u)
      << missing.error().Text();
}

TEST(VerifiedCreatorTest, Cases) {
  std::map<std::int64_t, CreatorFacts> table = {
      {10, {0, 100}},   // recorded parent 0
      {11, {12, 100}},  // parent created after the child: reused pid
      {12, {1, 200}},
      {13, {14, 300}},  // parent created before: verified
      {14, {1, 250}},
      {15, {15, 300}},  // its own parent
      {16, {99, 300}},  // parent unreadable
  };
  CreatorFactsFunc facts = [&](std::int64_t pid) -> std::optional<CreatorFacts> {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(VerifiedCreator(10, facts), std::optional<std::int64_t>(0));
  EXPECT_EQ(VerifiedCreator(11, facts), std::nullopt);
  EXPECT_EQ(VerifiedCreator(13, facts), std::optional<std::int64_t>(14));
  EXPECT_EQ(VerifiedCreator(15, facts), std::nullopt);
  EXPECT_EQ(VerifiedCreator(16, facts), std::nullopt);
  EXPECT_EQ(VerifiedCreator(0, facts), std::nullopt);
  EXPECT_EQ(VerifiedCreator(13, nullptr), std::nullopt);
  // The platform's own facts verify this process's creator.
  EXPECT_EQ(VerifiedCreator(::getpid(), PlatformCreatorFacts), std::optional<std::int64_t>(::getppid()));
}

// The facts of the test's own children, read with the scope seam set to
// this process: a copy of a shell named "claude" in a temporary folder, with
// arguments holding spaces and more than the 1 MiB read cap; a shell that
// dropped to uid 65534; a zombie; and a pid that has been reaped.
class OwnChildFacts : public ::testing::Test {
 protected:
  testutil::TempEnv env_;
  testutil::OwnProcessScope scope_;
};

TEST_F(OwnChildFacts, ParentUidStartCwdArgvOfLiveChildren) {
  const std::filesystem::path claude = env_.Path("bin/claude");
  testutil::CopyProgram("/bin/sh", claude);
  const std::filesystem::path work = std::filesystem::canonical(env_.root());
  std::vector<std::string> argv = {"claude", "-c", "read x", "claude", "arg with space"};
  for (int i = 0; i < 20; ++i) argv.push_back(std::string(100 * 1024, static_cast<char>('a' + i)));  // ~2 MiB
  const auto before = std::chrono::system_clock::now();
  testutil::OwnChild agent(claude.string(), argv, {.cwd = work, .raise_arg_limit = true});
  testutil::OwnChild nobody("/bin/sh", {"sh", "-c", "read x"}, {.cwd = "/", .uid = 65534});
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto a = ReadProcessCommand(agent.pid());
    auto n = ReadProcessUIDForTest(nobody.pid());
    // Inside exec the new image's link is in place before its arguments.
    return a && a->exe == claude.string() && !a->argv.empty() && n == 65534u;
  }));

  auto cmd = ReadProcessCommand(agent.pid());
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->exe, claude.string());  // the exe link, not argv[0]
  ASSERT_GE(cmd->argv.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(cmd->argv.begin(), cmd->argv.begin() + 5),
            std::vector<std::string>(argv.begin(), argv.begin() + 5));
  std::size_t bytes = 0;
  for (const std::string& a : cmd->argv) bytes += a.size() + 1;
  // Read up to the cap, no further (the last, cut element has no NUL).
  EXPECT_GE(bytes, 1024u * 1024u);
  EXPECT_LE(bytes, 1024u * 1024u + 1);
  EXPECT_LT(cmd->argv.size(), argv.size());

  for (pid_t pid : {agent.pid(), nobody.pid()}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(ProcessParentPID(pid), ::getpid());
    auto start = ProcessStartTime(pid);
    ASSERT_TRUE(start.has_value()) << start.error().Text();
    // The boot time is kept in whole seconds.
    EXPECT_GE(*start, before - std::chrono::milliseconds(1100));
    EXPECT_LE(*start, std::chrono::system_clock::now());
    auto id = ProcessIdentity(pid);
    ASSERT_TRUE(id.has_value());
    auto stat = platform::ReadProcessStat(pid);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(*id, stat->start_ticks);
    EXPECT_EQ(ProcessGroupID(pid), ::getpgrp());
  }
  EXPECT_EQ(ProcessUID(agent.pid()), std::optional<std::uint32_t>(::getuid()));
  EXPECT_EQ(ProcessUID(nobody.pid()), std::optional<std::uint32_t>(65534));
  auto wd = WorkingDir(agent.pid());
  ASSERT_TRUE(wd.has_value()) << wd.error().Text();
  EXPECT_EQ(*wd, work.string());
  EXPECT_EQ(WorkingDir(nobody.pid()).value_or(""), "/");

  const std::vector<std::int64_t> mine = ProcessDescendants(::getpid());
  EXPECT_NE(std::find(mine.begin(), mine.end(), agent.pid()), mine.end());
  EXPECT_NE(std::find(mine.begin(), mine.end(), nobody.pid()), mine.end());
  EXPECT_TRUE(ProcessDescendants(agent.pid()).empty());
}

TEST_F(OwnChildFacts, ZombieAndReapedPidAndOutsideTheScope) {
  testutil::OwnChild child("/bin/sh", {"sh", "-c", "exit 0"});
  ASSERT_TRUE(child.WaitZombie());
  const pid_t pid = child.pid();
  // A zombie keeps its parent and start, but has no program or folder.
  EXPECT_EQ(ProcessParentPID(pid), ::getpid());
  EXPECT_TRUE(ProcessStartTime(pid).has_value());
  EXPECT_TRUE(ProcessIdentity(pid).has_value());
  EXPECT_EQ(ReadProcessCommand(pid), std::nullopt);
  EXPECT_FALSE(WorkingDir(pid).has_value());

  child.EndAndReap();
  struct Case {
    const char* what;
    std::int64_t pid;
  };
  // The reaped pid, this process itself (the scope pid is not inside its
  // scope) and pid 1: each answers "unknown", and the vanished kinds are
  // "no such process".
  for (const Case& c : {Case{"reaped", pid}, Case{"self", ::getpid()}, Case{"init", 1}}) {
    SCOPED_TRACE(c.what);
    auto start = ProcessStartTime(c.pid);
    ASSERT_FALSE(start.has_value());
    EXPECT_TRUE(Is(start.error(), kErrNoSuchProcess)) << start.error().Text();
    auto id = ProcessIdentity(c.pid);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(Is(id.error(), kErrNoSuchProcess)) << id.error().Text();
    EXPECT_EQ(ProcessUID(c.pid), std::nullopt);
    EXPECT_FALSE(WorkingDir(c.pid).has_value());
    EXPECT_EQ(ProcessParentPID(c.pid), 0);
    EXPECT_EQ(ProcessGroupID(c.pid), 0);
    EXPECT_EQ(ReadProcessCommand(c.pid), std::nullopt);
    EXPECT_TRUE(ProcessDescendants(c.pid == ::getpid() ? 1 : c.pid).empty());
  }
}

}  // namespace
}  // namespace tovra::procscan
