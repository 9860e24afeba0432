// The built daemon holds its end of the endpoint-extension link idle, and the
// built on and off commands refuse on this build.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;

class ESListenerE2E : public testing::LocalDaemonE2E {};

TEST_F(ESListenerE2E, IdleLinkStartsOpensNothingAndStopsOnSigterm) {
  ASSERT_TRUE(Start({"daemon", "--port", std::to_string(testutil::FreeLoopbackPort()), "--api-port",
                     std::to_string(testutil::FreeLoopbackPort())}))
      << Diagnose();
  for (int i = 0; i < 500 && testutil::ReadFile(log_).find("ES event listener active") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(testutil::ReadFile(log_).find("tovra:info ES event listener active (drain workers=4)"), std::string::npos)
      << Diagnose();
  const fs::path root = env_.Path("ProgramData/Tovra");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "data/es-events.sock")));
  for (const char* name : {"es-socket-path", "es-auth-secret", "daemon.pid"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "config" / name))) << name;
  }
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  const int code = testutil::WaitExit(pid_, std::chrono::seconds(10));
  pid_ = -1;
  EXPECT_EQ(code, 0) << Diagnose();
  const std::string out = testutil::ReadFile(env_.Path("daemon.out"));
  EXPECT_NE(out.find(R"("level":"INFO","msg":"ES event listener stopped","component":"eslistener"})"),
            std::string::npos)
      << out << Diagnose();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "data/es-events.sock")));
}

TEST(OnOffE2E, BuiltCommandsRefuseWithTheTwoLinesAndCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"on"}, "error: 'tovra on' must be run as root.\n  sudo tovra on\n"},
      {{"on", "--force", "now"}, "error: 'tovra on' must be run as root.\n  sudo tovra on\n"},
      {{"off"}, "error: 'tovra off' must be run as root.\n  sudo tovra off\n"},
      {{"off", "extra"}, "error: 'tovra off' must be run as root.\n  sudo tovra off\n"},
  };
  for (const Case& c : cases) {
    testutil::TempEnv env;
    testutil::WriteFile(env.Path("in"), "");
    const auto before = testutil::Snapshot(env.Path("ProgramData"));
    const int code = testutil::RunWithInput(TOVRA_BINARY, c.args, env.Path("in"), env.Path("out"), env.Path("err"),
                                            std::chrono::seconds(20));
    EXPECT_EQ(code, 1) << c.args[0];
    EXPECT_EQ(testutil::ReadFile(env.Path("err")), c.err);
    EXPECT_EQ(testutil::ReadFile(env.Path("out")), "");
    EXPECT_EQ(testutil::Snapshot(env.Path("ProgramData")), before);
    EXPECT_FALSE(fs::exists(env.Path("ProgramData/Tovra")));
  }
}

}  // namespace
}  // namespace tovra::cmd
