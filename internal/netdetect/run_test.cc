#include "internal/netdetect/run.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::netdetect {
namespace {

using std::chrono::milliseconds;

TEST(RunOutput, CapturesStandardOutputWithoutAShell) {
  // The argument reaches the program as one word: no shell splits or expands it.
  auto out = RunOutput(Command{"/bin/echo", {"a b", "$HOME;", "*"}, milliseconds(5000)});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "a b $HOME; *\n");
}

TEST(RunOutput, Failures) {
  auto rel = RunOutput(Command{"echo", {"x"}});
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().Text(), "netdetect: program path is not absolute");

  auto missing = RunOutput(Command{"/nonexistent/tailscale", {}});
  ASSERT_FALSE(missing.has_value());

  auto status = RunOutput(Command{"/bin/false", {}, milliseconds(5000)});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "netdetect: program exited with status 1");

  Command big{"/bin/echo", {"0123456789"}, milliseconds(5000)};
  big.max_output = 4;
  auto too_big = RunOutput(big);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().Text(), "netdetect: program output too large");
}

// The state letter of a process, or 0 when it is gone.
char ProcState(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(RunOutput, TimeLimitKillsTheProcessGroup) {
  testutil::TempEnv env;
  const std::string pidfile = env.Path("grandchild.pid").string();
  // The program starts a grandchild and then blocks; both must end.
  auto out = RunOutput(Command{"/bin/sh", {"-c", "sleep 60 & echo $! > " + pidfile + "; sleep 60"}, milliseconds(300)});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(Is(out.error(), kErrTimeLimit));
  const long pid = std::stol(testutil::ReadFile(pidfile));
  // The grandchild was killed with the group; it may linger only as a zombie
  // until its new parent reaps it.
  for (int i = 0; i < 200 && ProcState(pid) != 0 && ProcState(pid) != 'Z'; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  const char st = ProcState(pid);
  EXPECT_TRUE(st == 0 || st == 'Z') << st;
}

TEST(RunOutput, ClosedOutputStillBoundedByTheLimit) {
  auto out = RunOutput(Command{"/bin/sh", {"-c", "exec >/dev/null; sleep 60"}, milliseconds(300)});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(Is(out.error(), kErrTimeLimit));
}

}  // namespace
}  // namespace tovra::netdetect
