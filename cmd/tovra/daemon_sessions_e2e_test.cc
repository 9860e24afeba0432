// End to end: "tovra daemon" in local mode builds the agent-session tracker
// and the process scanner service, attributes hook frames from the built
// tovra-hook (fed Claude Code's captured input) through the tracker and
// answers them as before, and at SIGTERM its teardown step
// "end-active-sessions" ends nothing: on this build the tracker holds no
// session.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

extern char** environ;

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class DaemonSessionsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_.string());
    env_.SetEnv("TOVRA_HOOK_SOCKET", sock_);
    env_.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool_.string());
    env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    env_.UnsetEnv("NOTIFY_SOCKET");
    env_.UnsetEnv("TOVRA_HOOK_ANCHOR_ENFORCE");
    env_.UnsetEnv("TOVRA_HOOK_SHELLWORDS");
    env_.UnsetEnv("CLAUDE_PROJECT_DIR");
    std::filesystem::create_directories(spool_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Start() {
    const auto cfg = env_.Path("config.yaml");
    testutil::WriteFile(cfg, "log_level: debug\n");
    pid_ = testutil::SpawnWithOutput(TOVRA_BINARY, {"daemon", "--config", cfg.string()}, env_.Path("daemon.out"),
                                     err_);
    if (pid_ <= 0) return false;
    for (int i = 0; i < 1500; ++i) {
      if (Read(log_).find("tovra:info daemon running: ") != std::string::npos &&
          std::filesystem::exists(std::filesystem::symlink_status(sock_))) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int Stop() {
    if (::kill(pid_, SIGTERM) != 0) return -1;
    const int code = testutil::WaitExit(pid_, 30s);
    pid_ = -1;
    return code;
  }
  static std::string Read(const std::filesystem::path& p) {
    return std::filesystem::exists(p) ? testutil::ReadFile(p) : std::string();
  }
  std::string Diagnose() { return "\nstderr: " + Read(err_) + "\nlog: " + Read(log_); }
  std::string Spooled() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(spool_)) all += testutil::ReadFile(e.path());
    return all;
  }
  // One Claude Code call through the built hook program, as the agent makes it.
  int HookCall(const std::string& sample, std::string& out, std::string& err) {
    const auto in = env_.Path("hook.in");
    const auto o = env_.Path("hook.out");
    const auto e = env_.Path("hook.err");
    testutil::WriteFile(in, testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/" + sample));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", sock_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, TOVRA_HOOK_BINARY, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    const int code = testutil::WaitExit(pid, 10s);
    out = Read(o);
    err = Read(e);
    return code;
  }

  testutil::TempEnv env_;
  std::filesystem::path log_ = env_.Path("logs/tovra.log");
  std::filesystem::path err_ = env_.Path("daemon.err");
  std::filesystem::path spool_ = env_.Path("spool");
  std::string sock_ = env_.Path("hook/hook.sock").string();
  pid_t pid_ = -1;
};

TEST_F(DaemonSessionsE2E, TrackerInTheIntakeAndNothingToEndAtShutdown) {
  ASSERT_TRUE(Start()) << Diagnose();
  EXPECT_THAT(Read(log_), HasSubstr("starting service: scanner")) << Diagnose();
  for (const char* sample : {"sample-pretooluse.json", "sample-posttooluse.json", "sample-pretooluse.json"}) {
    std::string out, err;
    EXPECT_EQ(HookCall(sample, out, err), 0) << sample << ": " << err;
    EXPECT_EQ(out, "") << sample;
    EXPECT_EQ(err, "") << sample;
  }
  EXPECT_EQ(Spooled(), "") << "the daemon answered every call" << Diagnose();

  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string log = Read(log_);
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
