// End to end: a copy of tovra with the tray helper's stand-in beside it as
// tovra-tray. The daemon launches the helper as the user of the session
// table's console session, welcomes it deny-only, `tovra approvals offers`
// lists its key, `enroll --yes` pins it, the helper reconnects enrolled, and
// SIGTERM ends the helper with the daemon.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DaemonApprovalChannelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon starts the helper as another user";
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_HOOK_ENFORCE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_.string());
    env_.UnsetEnv("TOVRA_HOOK_SOCKET");
    env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    env_.UnsetEnv("NOTIFY_SOCKET");
    paths::ResetCacheForTest();
    // The helper runs as nobody: it must reach the pipes and its folder.
    ::chmod(env_.root().c_str(), 0755);
    fs::create_directories(env_.Path("ProgramData/Tovra/platform"));
    fs::create_directories(env_.Path("ProgramData/tray-standin"));
    ::chmod(env_.Path("ProgramData").c_str(), 0755);
    ::chmod(env_.Path("ProgramData/Tovra").c_str(), 0755);
    ::chmod(env_.Path("ProgramData/tray-standin").c_str(), 0777);
    std::ofstream(env_.Path("ProgramData/Tovra/platform/sessions.table")) << "65534 65534 console unlocked\n";
    fs::create_directories(bin_);
    ::chmod(bin_.c_str(), 0755);
    testutil::LinkOrCopy(TOVRA_BINARY, bin_ / "tovra");
    fs::copy_file(TOVRA_TRAY_STANDIN, bin_ / "tovra-tray");
    ::chmod((bin_ / "tovra").c_str(), 0755);
    ::chmod((bin_ / "tovra-tray").c_str(), 0755);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The daemon copy beside the tray stand-in, on ports of its own.
  pid_t StartDaemon() {
    return testutil::SpawnWithOutput((bin_ / "tovra").string(),
                                     {"daemon", "--port", std::to_string(testutil::FreeLoopbackPort()), "--api-port",
                                      std::to_string(testutil::FreeLoopbackPort())},
                                     env_.Path("daemon.out"), env_.Path("daemon.err"));
  }
  std::string Diagnose() {
    return "\nstderr: " + testutil::ReadFile(env_.Path("daemon.err")) + "\nlog: " + Log() + "\nstand-in: " + Standin();
  }
  std::string Standin() { return testutil::ReadFile(env_.Path("ProgramData/tray-standin/log")); }
  std::string Log() { return testutil::ReadFile(log_); }
  bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds within = 20s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }
  struct CliRun {
    int code;
    std::string out, err;
  };
  CliRun Tovra(const std::vector<std::string>& args) {
    testutil::WriteFile(env_.Path("cli.in"), "");
    CliRun r;
    r.code = testutil::RunWithInput((bin_ / "tovra").string(), args, env_.Path("cli.in"), env_.Path("cli.out"),
                                    env_.Path("cli.err"), 20s);
    r.out = testutil::ReadFile(env_.Path("cli.out"));
    r.err = testutil::ReadFile(env_.Path("cli.err"));
    return r;
  }

  testutil::TempEnv env_;
  fs::path log_ = env_.Path("logs/tovra.log");
  fs::path bin_ = env_.Path("bin");
  pid_t pid_ = -1;
};

// A hook socket moved elsewhere leaves the approval and administrator
// sockets at their usual place, where the helper and the commands find them.
TEST_F(DaemonApprovalChannelE2E, AMovedHookSocketKeepsTheApprovalChannel) {
  env_.SetEnv("TOVRA_HOOK_SOCKET", env_.Path("elsewhere/hook.sock").string());
  pid_ = StartDaemon();
  ASSERT_GT(pid_, 0);
  const auto diag = [&] { return Diagnose(); };
  ASSERT_TRUE(WaitFor([&] { return Log().find("tovra:info daemon running: ") != std::string::npos; })) << diag();
  EXPECT_TRUE(fs::exists(fs::symlink_status(env_.Path("elsewhere/hook.sock")))) << diag();
  EXPECT_NE(Log().find("approval: channel listening on \\\\.\\pipe\\tovra-approval"), std::string::npos) << diag();
  EXPECT_EQ(Log().find("no approval channel"), std::string::npos) << diag();
  EXPECT_TRUE(fs::exists(fs::symlink_status(env_.Path("ProgramData/Tovra/run/tovra-approval.sock"))));
  EXPECT_TRUE(fs::exists(fs::symlink_status(env_.Path("ProgramData/Tovra/run/tovra-approval-admin.sock"))));
  ASSERT_TRUE(WaitFor([&] { return Standin().find("welcome enrolled=false") != std::string::npos; })) << diag();
  CliRun offers = Tovra({"approvals", "offers"});
  EXPECT_EQ(offers.code, 0) << offers.err << diag();
}

TEST_F(DaemonApprovalChannelE2E, HelperLaunchedOfferedEnrolledAndEnded) {
  pid_ = StartDaemon();
  ASSERT_GT(pid_, 0);
  const auto diag = [&] { return Diagnose(); };
  ASSERT_TRUE(WaitFor([&] { return Log().find("tovra:info daemon running: ") != std::string::npos; })) << diag();
  ASSERT_TRUE(WaitFor([&] { return Standin().find("welcome enrolled=false") != std::string::npos; })) << diag();
  EXPECT_NE(Log().find("approval: channel listening on \\\\.\\pipe\\tovra-approval"), std::string::npos) << diag();
  EXPECT_NE(Standin().find("start uid=65534"), std::string::npos);

  CliRun offers = Tovra({"approvals", "offers"});
  ASSERT_EQ(offers.code, 0) << offers.err << diag();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(offers.out, m, std::regex("^  ([0-9a-f]{64})  ES256  session=65534  ")))
      << offers.out;
  const std::string fp = m[1];

  CliRun enroll = Tovra({"approvals", "enroll", "--user", "65534", "--fingerprint", fp, "--yes"});
  ASSERT_EQ(enroll.code, 0) << enroll.err << diag();
  EXPECT_NE(enroll.out.find("Approved."), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return Standin().find("welcome enrolled=true") != std::string::npos; })) << diag();
  EXPECT_NE(Log().find("approval: presence key APPROVED for enrollment user=65534 (nobody) alg=ES256 fingerprint=" + fp),
            std::string::npos)
      << diag();

  CliRun launch = Tovra({"approvals", "launch-helpers"});
  EXPECT_EQ(launch.code, 0) << launch.err;
  EXPECT_EQ(launch.out, "started 0 helper(s)\n");

  // The helper's pid, from its first log line.
  std::smatch pm;
  const std::string s = Standin();
  ASSERT_TRUE(std::regex_search(s, pm, std::regex("(\\d+) start uid=65534")));
  const pid_t helper = std::stoi(pm[1]);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(testutil::WaitExit(pid_, 30s), 0) << diag();
  pid_ = -1;
  EXPECT_TRUE(WaitFor([&] { return ::kill(helper, 0) != 0; }, 5s)) << "the helper outlived the daemon";
  CliRun down = Tovra({"approvals", "offers"});
  EXPECT_EQ(down.code, 1);
  EXPECT_TRUE(down.err.starts_with("tovra approvals offers: ")) << down.err;
}

}  // namespace
}  // namespace tovra::cmd
