// End to end: in one temporary home, the built `tovra onboard` and then
// `tovra coverage` (text and --json), run as the home's unprivileged owner,
// with a loopback stand-in for the daemon's /health on 127.0.0.1:8080; and
// the built daemon in local mode counting the hook commands that home's
// settings declare.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/codexhooks/fake_codex_program.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/run_as.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kNobody;
using testutil::RunAs;
using Outcome = testutil::RunOutcome;

// Answers every request on 127.0.0.1:8080 with an empty 200 until destroyed.
class HealthStandIn {
 public:
  HealthStandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[1024];
        (void)::recv(c, buf, sizeof(buf), 0);
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~HealthStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CoverageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(env_.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    home_ = env_.Path("profiles/dev");
    for (const char* d : {".claude", ".codex"}) fs::create_directories(home_ / d);
    WriteFile(home_ / ".claude/settings.json", "{}\n");
    Codex("trusted");
    fs::path hook = env_.Path("ProgramFiles/Tovra/tovra-hook");
    fs::create_directories(hook.parent_path());
    fs::copy_file(TOVRA_HOOK_BINARY, hook);
    fs::permissions(hook, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                              fs::perms::others_read);
    fs::create_directories(env_.Path("tmp"));
    fs::permissions(env_.Path("tmp"), fs::perms::all);
  }
  void Codex(const std::string& trust) {
    codexhooks::testing::FakeCodex fake;
    fake.mode = "file";
    fake.trust = trust;
    codexhooks::testing::WriteFakeCodex(home_ / ".local/bin/codex", fake);
    Own(env_.Path("profiles"));
  }
  static void Own(const fs::path& top) { testutil::OwnTree(top, kNobody); }
  std::vector<std::string> Env() const {
    return {"HOME=" + home_.string(),
            "TOVRA_USER_PROFILES=" + env_.Path("profiles").string(),
            "ProgramData=" + env_.Path("ProgramData").string(),
            "ProgramFiles=" + env_.Path("ProgramFiles").string(),
            "TOVRA_CLAUDE_MANAGED_DIR=" + env_.Path("etc-claude-code").string(),
            "TOVRA_SYSTEM_ROOT=" + env_.Path("sysroot").string(),
            "PATH=" + env_.Path("bin").string()};
  }
  Outcome Tovra(std::vector<std::string> args) {
    args.insert(args.begin(), TOVRA_BINARY);
    return RunAs(kNobody, args, Env(), env_.Path("tmp"));
  }

  testutil::TempEnv env_;
  fs::path home_;
};

TEST_F(CoverageE2E, OnboardThenCoverage) {
  Outcome onboard = Tovra({"onboard"});
  ASSERT_EQ(onboard.code, 0) << onboard.out << onboard.err;

  // Without the daemon: exit 2 and its reason on standard error, report in full.
  {
    Outcome down = Tovra({"coverage"});
    if (down.code == 2) {
      EXPECT_EQ(down.err, "tovra coverage: exit 2 — the daemon is not running on 127.0.0.1:8080; the wiring under " +
                              home_.string() + " is config on disk only\n");
      EXPECT_NE(down.out.find("🛑 DAEMON NOT RUNNING on 127.0.0.1:8080"), std::string::npos) << down.out;
      // The advice names what runs here: the daemon and its log file.
      EXPECT_NE(down.out.find("     Check: start it with `sudo tovra daemon` (it runs in the foreground), then\n"
                              "            sudo tail -20 " + env_.Path("ProgramData").string() + "/Tovra/logs/tovra.log\n"),
                std::string::npos)
          << down.out;
      EXPECT_EQ(down.out.find("launchctl"), std::string::npos) << down.out;
    }
  }
  HealthStandIn daemon;
  if (!daemon.ok()) GTEST_SKIP() << "127.0.0.1:8080 is taken, so the daemon's stand-in cannot listen there";

  Outcome text = Tovra({"coverage"});
  EXPECT_EQ(text.code, 0) << text.out << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find("  Tovra capture coverage of " + home_.string() +
                          "  (2 present · 2 guarded · 0 UNGUARDED · 0 UNCOVERED)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("    ✓ claude-code  guarded    hook✓ trust✓\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  Daemon: running on 127.0.0.1:8080\n"), std::string::npos);
  EXPECT_NE(text.out.find("  VERDICT: every agent installed in " + home_.string() + " is fully wired.\n"),
            std::string::npos);

  Outcome doc = Tovra({"coverage", "--json"});
  EXPECT_EQ(doc.code, 0) << doc.err;
  EXPECT_NE(doc.out.find("\"outcome\": \"clean\""), std::string::npos) << doc.out;
  EXPECT_NE(doc.out.find("\"daemon_running\": true"), std::string::npos);

  // Codex stops trusting the entries: the agent is unguarded.
  Codex("untrusted");
  Outcome untrusted = Tovra({"coverage"});
  EXPECT_EQ(untrusted.code, 1) << untrusted.out;
  EXPECT_EQ(untrusted.err, "tovra coverage: exit 1 — 1 agent(s) installed under " + home_.string() +
                               " (the console user's home, not $HOME) are UNGUARDED; fix: sudo tovra onboard\n");
  EXPECT_NE(untrusted.out.find("    codex → " + home_.string() + "/.codex/hooks.json\n"), std::string::npos)
      << untrusted.out;
  Outcome untrusted_doc = Tovra({"coverage", "--json"});
  EXPECT_EQ(untrusted_doc.code, 1);
  EXPECT_NE(untrusted_doc.out.find("\"outcome\": \"unguarded\""), std::string::npos) << untrusted_doc.out;

  Outcome bad = Tovra({"coverage", "--nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("usage: tovra coverage [--json] [--data-dir DIR]"), std::string::npos);
}

class CoverageDaemonE2E : public testing::LocalDaemonE2E {};

TEST_F(CoverageDaemonE2E, TheDaemonCountsTheDeclaredHookCommands) {
  // The console user's home is HOME: two commands in Claude Code's settings,
  // one in Cursor's hooks file.
  const fs::path home = env_.Path("home");
  WriteFile(home / ".claude/settings.json",
            R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/opt/a.sh"}]}]},)"
            R"("statusLine":{"type":"command","command":"/opt/status.sh"}})");
  WriteFile(home / ".cursor/hooks.json", R"({"version":1,"hooks":{"preToolUse":[{"command":"/opt/c.sh"}]}})");
  env_.UnsetEnv("SUDO_USER");
  ASSERT_TRUE(Start({"daemon", "--port", std::to_string(testutil::FreeLoopbackPort()), "--api-port",
                     std::to_string(testutil::FreeLoopbackPort())}))
      << Diagnose();
  EXPECT_NE(ReadFile(log_).find("tier 0 trust boundary active: 3 declared harness hook command(s)"),
            std::string::npos)
      << Diagnose();
  EXPECT_EQ(Stop(), 0) << Diagnose();
}

}  // namespace
}  // namespace tovra::cmd
