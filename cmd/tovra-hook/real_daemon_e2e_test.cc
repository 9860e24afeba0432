// Runs the built tovra-hook against the built daemon ("tovra daemon" in local
// mode, its hook socket inside a temporary machine folder), and against its
// absence once the daemon has stopped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tovra-hook/test_support.h"
#include "internal/hookspool/spool_dir.h"
#include "internal/paths/paths.h"

namespace tovra::hook {
namespace {

using namespace std::chrono_literals;
using testing::RunBinary;
using testing::Testdata;

constexpr const char* kCursorShell =
    R"({"hook_event_name":"beforeShellExecution","conversation_id":"c1","command":"git status","cwd":"/tmp"})";

class RealDaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_);
    env_.SetEnv("TOVRA_HOOK_SOCKET", sock_);
    env_.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool_);
    env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    env_.UnsetEnv("NOTIFY_SOCKET");
    env_.UnsetEnv("TOVRA_HOOK_ANCHOR_ENFORCE");
    env_.UnsetEnv("TOVRA_HOOK_SHELLWORDS");
    env_.UnsetEnv("USERNAME");
    env_.UnsetEnv("CLAUDE_PROJECT_DIR");
    std::filesystem::create_directories(spool_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    paths::ResetCacheForTest();
  }

  // Starts the daemon and waits for its running line and its hook socket.
  bool Start() {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(TOVRA_BINARY), const_cast<char*>("daemon"), nullptr};
    const int rc = ::posix_spawn(&pid_, TOVRA_BINARY, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 1500; ++i) {
      if (Read(log_).find("tovra:info daemon running: ") != std::string::npos &&
          std::filesystem::exists(std::filesystem::symlink_status(sock_))) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // SIGTERM, then the exit code (-1: not ended within 30 s; it is killed).
  int Stop() {
    if (::kill(pid_, SIGTERM) != 0) return -1;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  static std::string Read(const std::string& path) {
    return std::filesystem::exists(path) ? testutil::ReadFile(path) : std::string();
  }
  std::string Spool() const {
    return Read(spool_ + "/" + hookspool::FileBase(hookspool::CurrentUserName()) + ".jsonl");
  }
  std::string Diagnose() const { return "\nstderr: " + Read(err_) + "\nlog: " + Read(log_); }

  testutil::TempEnv env_;
  std::string log_ = env_.Path("logs/tovra.log").string();
  std::string out_ = env_.Path("daemon.out").string();
  std::string err_ = env_.Path("daemon.err").string();
  std::string sock_ = env_.Path("hook/hook.sock").string();
  std::string spool_ = env_.Path("spool").string();
  pid_t pid_ = -1;
};

// The daemon's default judgement is a shadow allow: every path lets the call
// through silently, and nothing is spooled because the daemon answered.
TEST_F(RealDaemonE2E, DefaultVerdictOnEveryPathThenFailOpenOnceStopped) {
  ASSERT_TRUE(Start()) << Diagnose();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases{
      // A host-scoped call is anchored by its parent (this test, root); a
      // container-scoped one by its session.
      {"flag, host", {"--tool", "Bash", "--enforce", "--pid-scope", "host", "--socket", sock_}, R"({"command":"ls"})"},
      {"flag, container",
       {"--tool", "Bash", "--enforce", "--pid-scope", "container", "--session-id", "s1", "--socket", sock_},
       R"({"command":"git status"})"},
      {"flag, shadow", {"--tool", "Read", "--pid-scope", "host", "--socket", sock_}, R"({"file_path":"/tmp/x"})"},
      {"claude pre", {"--claude", "--enforce", "--socket", sock_}, Testdata("sample-pretooluse.json")},
      {"claude post", {"--claude", "--enforce", "--socket", sock_}, Testdata("sample-posttooluse.json")},
      {"cursor shell", {"--cursor", "--socket", sock_}, kCursorShell},
  };
  for (const Case& c : cases) {
    auto r = RunBinary(c.args, c.input);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  EXPECT_EQ(Spool(), "") << "the daemon answered every call" << Diagnose();

  // A frame the daemon refuses (container-scoped without a session) is never
  // answered: the call fails open, quietly, and is spooled.
  auto refused = RunBinary({"--tool", "Bash", "--enforce", "--pid-scope", "container", "--socket", sock_},
                           R"({"command":"ls"})");
  EXPECT_EQ(refused.code, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "");
  EXPECT_NE(Spool().find("\"reason\":\"refused_frame\",\"platform\":\"claude-code\""), std::string::npos) << Spool();
  std::filesystem::remove_all(spool_);
  std::filesystem::create_directories(spool_);

  ASSERT_EQ(Stop(), 0) << Diagnose();
  ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock_))) << "the daemon removes its socket";

  // Gone: each waiting path fails open with the default allow and one spool
  // row under "dead_socket"; the flag and Claude Code paths say why on
  // standard error.
  auto claude = RunBinary({"--claude", "--enforce", "--socket", sock_}, Testdata("sample-pretooluse.json"));
  EXPECT_EQ(claude.code, 0);
  EXPECT_EQ(claude.out, "");
  EXPECT_TRUE(claude.err.starts_with("tovra-hook: claude send: dial: ")) << claude.err;
  EXPECT_EQ(std::count(claude.err.begin(), claude.err.end(), '\n'), 1) << claude.err;
  const std::string after_claude = Spool();
  EXPECT_NE(after_claude.find("\"reason\":\"dead_socket\",\"platform\":\"claude-code\""), std::string::npos)
      << after_claude;
  EXPECT_EQ(std::count(after_claude.begin(), after_claude.end(), '\n'), 1) << after_claude;

  auto flag = RunBinary({"--tool", "Bash", "--enforce", "--pid-scope", "host", "--socket", sock_}, R"({"command":"ls"})");
  EXPECT_EQ(flag.code, 0);
  EXPECT_EQ(flag.out, "");
  EXPECT_TRUE(flag.err.starts_with("tovra-hook: send: dial: ")) << flag.err;

  auto cursor = RunBinary({"--cursor", "--socket", sock_}, kCursorShell);
  EXPECT_EQ(cursor.code, 0);
  EXPECT_EQ(cursor.out, "");
  EXPECT_TRUE(cursor.err.starts_with("tovra-hook: cursor send: dial: ")) << cursor.err;
  const std::string spool = Spool();
  EXPECT_EQ(std::count(spool.begin(), spool.end(), '\n'), 3) << spool;
  EXPECT_NE(spool.find("\"platform\":\"cursor\""), std::string::npos) << spool;
}

// An enforced deny policy refuses what it cannot evaluate once the daemon is
// gone, and a live daemon's answer is never replaced by that refusal.
TEST_F(RealDaemonE2E, DenyPolicyOnlyWhenTheDaemonIsGone) {
  ASSERT_TRUE(Start()) << Diagnose();
  const std::vector<std::string> args{"--claude", "--enforce", "--on-unreachable", "deny", "--socket", sock_};
  auto live = RunBinary(args, Testdata("sample-pretooluse.json"));
  EXPECT_EQ(live.code, 0) << live.err;
  EXPECT_EQ(live.out, "");
  EXPECT_EQ(live.err, "");
  ASSERT_EQ(Stop(), 0) << Diagnose();
  auto gone = RunBinary(args, Testdata("sample-pretooluse.json"));
  EXPECT_EQ(gone.code, 2);
  EXPECT_EQ(gone.out, "");
  EXPECT_TRUE(gone.err.starts_with("Tovra: Tovra sidecar unreachable: hook socket missing.")) << gone.err;
  EXPECT_EQ(Spool(), "") << "a refused call is not spooled";
}

}  // namespace
}  // namespace tovra::hook
