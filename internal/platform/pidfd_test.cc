#include "internal/platform/pidfd.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "internal/testutil/own_child.h"

namespace tovra::platform {
namespace {

TEST(SignalThroughPidfd, SendsOnlyWhenTheCheckPasses) {
  testutil::OwnChild child("/bin/sh", {"sh", "-c", "read x"});
  int checks = 0;
  auto refused = SignalThroughPidfd(child.pid(), SIGKILL, [&]() -> Status {
    ++checks;
    return Fail("not the process we met");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "not the process we met");
  EXPECT_EQ(ProbeProcess(child.pid()), ProcessLiveness::kRunning);

  ASSERT_TRUE(SignalThroughPidfd(child.pid(), SIGKILL, [&]() -> Status {
    ++checks;
    return {};
  }));
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(child.WaitZombie());
}

TEST(SignalThroughPidfd, AReapedPidIsGone) {
  testutil::OwnChild child("/bin/sh", {"sh", "-c", "read x"});
  const pid_t pid = child.pid();
  child.EndAndReap();
  bool checked = false;
  auto gone = SignalThroughPidfd(pid, SIGTERM, [&]() -> Status {
    checked = true;
    return {};
  });
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), std::errc::no_such_process)) << gone.error().Text();
  EXPECT_FALSE(checked);
  EXPECT_FALSE(SignalThroughPidfd(0, SIGTERM, nullptr));
}

}  // namespace
}  // namespace tovra::platform
