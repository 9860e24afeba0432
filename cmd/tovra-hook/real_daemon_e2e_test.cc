// Runs the built tovra-hook against the built daemon ("tovra daemon" in local
// mode, its hook socket inside a temporary machine folder), and against its
// absence once the daemon has stopped.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "cmd/tovra-hook/ship_samples.h"
#include "cmd/tovra-hook/test_support.h"
#include "internal/hookspool/drain.h"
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
    const auto args = testutil::WithFreeDaemonPorts({"daemon"});
    std::vector<char*> argv{const_cast<char*>(TOVRA_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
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

// Every ship-path adapter's frame passes the daemon's frame checks: each
// waiting call is answered (the default shadow allow: no output), nothing is
// spooled, and the daemon logs no rejection.
TEST_F(RealDaemonE2E, EveryShipAdapterIsAdmitted) {
  ASSERT_TRUE(Start()) << Diagnose();
  for (const testing::ShipSample& s : testing::ShipSamples()) {
    testutil::TempEnv scoped;
    for (const auto& [k, v] : s.vars) scoped.SetEnv(k, v);
    auto r = RunBinary({"--platform", s.platform, "--shape", s.shape, "--enforce", "--pid-scope", "host", "--socket",
                        sock_},
                       s.input);
    EXPECT_EQ(r.code, 0) << s.platform << ": " << r.err;
    EXPECT_EQ(r.out, "") << s.platform;
    EXPECT_EQ(r.err, "") << s.platform;
  }
  EXPECT_EQ(Spool(), "") << "the daemon answered every call" << Diagnose();
  const std::string log = Read(log_);
  EXPECT_EQ(log.find("hook: rejecting"), std::string::npos) << log;
  EXPECT_EQ(log.find("hook: malformed"), std::string::npos) << log;
  ASSERT_EQ(Stop(), 0) << Diagnose();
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

// Runs the built tovra-hook as uid and gid 65534 with USERNAME set to
// `username`, the payload on its standard input (ended); its exit code.
int RunHookAsNobody(const std::vector<std::string>& args, const std::string& payload_file,
                    const std::string& username) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(payload_file.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || ::dup2(in, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(97);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(98);
    ::setenv("USERNAME", username.c_str(), 1);
    std::vector<std::string> argv_s{TOVRA_HOOK_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TOVRA_HOOK_BINARY, argv.data());
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Creates dir/name as uid 65534 (an unprivileged account squatting a name
// in the shared folder); whether it could.
bool SquatAsNobody(const std::string& dir, const std::string& name) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(98);
    const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ::_exit(fd < 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A default install: nothing but the daemon makes the spool folder. Once it
// has started, every fail-open call of the Claude Code path leaves one row in
// the file of the account that ran it, whatever USERNAME says, and the drain
// counts every row; a name squatted by an unprivileged account cannot stop
// root's row.
TEST_F(RealDaemonE2E, FailOpenCallsAreSpooledInTheFolderTheDaemonMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the hook as a second account";
  env_.UnsetEnv("TOVRA_HOOK_UNEVALUATED_DIR");
  const std::string dir = hookspool::DefaultDir();
  ASSERT_FALSE(std::filesystem::exists(dir));
  ASSERT_TRUE(Start()) << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << "the daemon creates the spool folder" << Diagnose();
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(st.st_uid, 0u);

  // The tree's copy of the captured Claude Code PreToolUse payload.
  const std::string payload = Testdata("sample-pretooluse.json");
  const std::vector<std::string> args{"--claude", "--enforce", "--socket", sock_};
  const std::string root_file = dir + "/" + hookspool::FileBase(hookspool::AccountName(0)) + ".jsonl";
  const std::string nobody_base = hookspool::FileBase(hookspool::AccountName(65534));
  auto rows_in = [](const std::string& path) {
    const std::string text = Read(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };

  struct Case {
    std::string name;
    std::optional<std::string> username;  // nullopt: unset
  };
  const std::vector<Case> cases{
      {"USERNAME unset", std::nullopt},
      {"USERNAME the account name", hookspool::AccountName(0)},
      {"USERNAME another name", "build agent"},
  };
  std::size_t want = 0;
  for (const Case& c : cases) {
    if (c.username) {
      env_.SetEnv("USERNAME", *c.username);
    } else {
      env_.UnsetEnv("USERNAME");
    }
    auto r = RunBinary(args, payload);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(rows_in(root_file), ++want) << c.name;
    EXPECT_NE(Read(root_file).find("\"reason\":\"dead_socket\",\"platform\":\"claude-code\""), std::string::npos)
        << c.name;
  }
  env_.UnsetEnv("USERNAME");
  auto counted = hookspool::Read(dir);
  EXPECT_EQ(counted.summary.by_reason.at("dead_socket"), cases.size());
  EXPECT_EQ(counted.summary.refused, 0u);

  // The hook of an unprivileged account with USERNAME=root writes its own
  // account's file, never root's; then that account squats root's name for
  // the rows to come.
  for (std::filesystem::path p = env_.root(); p != p.root_path(); p = p.parent_path()) {
    struct stat ps {};
    if (::stat(p.c_str(), &ps) == 0) ::chmod(p.c_str(), (ps.st_mode & 07777) | 0005);
  }
  // The daemon left its data folder passable (0711), so other accounts reach
  // the spool folder inside.
  struct stat ds {};
  ASSERT_EQ(::stat(paths::SystemDataDir().c_str(), &ds), 0);
  EXPECT_EQ(ds.st_mode & 07777, 0711u);
  const std::string payload_file = env_.Path("payload.json").string();
  testutil::WriteFile(payload_file, payload);
  ::chmod(payload_file.c_str(), 0644);
  EXPECT_EQ(RunHookAsNobody(args, payload_file, "root"), 0);
  EXPECT_EQ(rows_in(root_file), cases.size()) << "USERNAME=root does not reach root's file";
  ASSERT_EQ(::lstat((dir + "/" + nobody_base + ".jsonl").c_str(), &st), 0) << "the account's own file";
  EXPECT_EQ(st.st_uid, 65534u);

  auto drained = hookspool::Drain(dir);
  EXPECT_EQ(drained.summary.rows, cases.size() + 1);
  EXPECT_EQ(drained.summary.refused, 0u);
  std::filesystem::remove(root_file);
  std::filesystem::remove(dir + "/" + hookspool::FileBase(hookspool::AccountName(0)) + ".first");
  ASSERT_TRUE(SquatAsNobody(dir, hookspool::FileBase(hookspool::AccountName(0)) + ".jsonl"));
  ASSERT_TRUE(SquatAsNobody(dir, hookspool::FileBase(hookspool::AccountName(0)) + ".first"));

  auto r = RunBinary(args, payload);
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(::lstat(root_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the squatted file is left as it is";
  EXPECT_EQ(rows_in(root_file), 0u);
  auto after = hookspool::Drain(dir);
  EXPECT_EQ(after.summary.by_reason.at("dead_socket"), 1u) << "root's row went to a fresh file of root's";
  ASSERT_EQ(after.summary.foreign.size(), 1u);
  EXPECT_EQ(after.summary.foreign[0].path, root_file);
}

}  // namespace
}  // namespace tovra::hook
