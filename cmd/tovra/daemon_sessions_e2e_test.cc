// End to end: "tovra daemon" in local mode builds the agent-session tracker
// and the process scanner service, attributes hook frames from the built
// tovra-hook (fed Claude Code's captured input) through the tracker and
// answers them as before, and at SIGTERM its teardown step
// "end-active-sessions" ends nothing: on this build the tracker holds no
// session.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "cmd/tovra/local_daemon_fixture.h"

namespace tovra::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DaemonSessionsE2E : public testing::LocalDaemonE2E {
 protected:
  bool Start() {
    const auto cfg = env_.Path("config.yaml");
    testutil::WriteFile(cfg, "log_level: debug\n");
    return LocalDaemonE2E::Start(testutil::WithFreeDaemonPorts({"daemon", "--config", cfg.string()}));
  }
};

TEST_F(DaemonSessionsE2E, TrackerInTheIntakeAndNothingToEndAtShutdown) {
  ASSERT_TRUE(Start()) << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("starting service: scanner")) << Diagnose();
  for (const char* sample : {"sample-pretooluse.json", "sample-posttooluse.json", "sample-pretooluse.json"}) {
    const testing::HookRun r = HookCall(sample);
    EXPECT_EQ(r.code, 0) << sample << ": " << r.err;
    EXPECT_EQ(r.out, "") << sample;
    EXPECT_EQ(r.err, "") << sample;
  }
  EXPECT_EQ(Spooled(), "") << "the daemon answered every call" << Diagnose();

  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string log = testutil::ReadFile(log_);
  const std::size_t signal_at = log.find("received signal terminated");
  ASSERT_NE(signal_at, std::string::npos) << log;
  EXPECT_NE(log.find("end-active-sessions", signal_at), std::string::npos) << log;
  EXPECT_NE(log.find("stopping service: scanner", signal_at), std::string::npos) << log;
  // No session was ever created, started or ended.
  EXPECT_THAT(log, Not(HasSubstr("unisession: session_start")));
  EXPECT_THAT(log, Not(HasSubstr("unisession: created session")));
  EXPECT_THAT(log, Not(HasSubstr("root minted")));
}

}  // namespace
}  // namespace tovra::cmd
