// Runs the built tovra-hook as a uid that no account file names (a
// directory-service user, a container under an arbitrary uid): it answers
// like any other user, against a test daemon, the built daemon, and none.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tovra-hook/test_support.h"
#include "internal/paths/paths.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/run_as.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::Testdata;

constexpr uid_t kUnnamed = 12345;

class UnnamedAccountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the hook as another uid";
    if (::getpwuid(kUnnamed) != nullptr) GTEST_SKIP() << "uid " << kUnnamed << " has an account here";
    paths::ResetCacheForTest();
    // The other uid passes through the folders down to the test's own.
    for (std::filesystem::path p = env_.root(); p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0005);
    }
    std::filesystem::create_directories(spool_);
    ::chmod(spool_.c_str(), 01777);
    std::filesystem::create_directories(run_);
    testutil::WriteFile(payload_, Testdata("sample-pretooluse.json"));
    ::chmod(payload_.c_str(), 0644);
  }
  void TearDown() override {
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGKILL);
      ::waitpid(daemon_pid_, nullptr, 0);
    }
    paths::ResetCacheForTest();
  }

  // The hook as kUnnamed on the Claude Code path with the payload; USER set
  // when given.
  testutil::RunOutcome RunHook(const std::string& socket, const std::optional<std::string>& user) {
    std::vector<std::string> env{"TOVRA_HOOK_UNEVALUATED_DIR=" + spool_, "HOME=" + home_};
    if (user) env.push_back("USER=" + *user);
    return testutil::RunAs(kUnnamed, {TOVRA_HOOK_BINARY, "--claude", "--enforce", "--socket", socket}, env, run_,
                           payload_);
  }

  // Every spool row of kUnnamed's files, whatever they are named.
  std::string RowsOfTheUnnamed() const {
    std::string rows;
    for (const auto& e : std::filesystem::directory_iterator(spool_)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid == kUnnamed && e.path().extension() == ".jsonl") {
        rows += testutil::ReadFile(e.path());
      }
    }
    return rows;
  }

  // The built daemon in local mode with its hook socket at daemon_sock_.
  bool StartDaemon() {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_);
    env_.SetEnv("TOVRA_HOOK_SOCKET", daemon_sock_);
    env_.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool_);
    for (const char* v : {"TOVRA_DEPLOY_TOKEN", "NOTIFY_SOCKET", "TOVRA_HOOK_ANCHOR_ENFORCE", "TOVRA_HOOK_SHELLWORDS"}) {
      env_.UnsetEnv(v);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto args = testutil::WithFreeDaemonPorts({"daemon"});
    std::vector<char*> argv{const_cast<char*>(TOVRA_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&daemon_pid_, TOVRA_BINARY, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      daemon_pid_ = -1;
      return false;
    }
    for (int i = 0; i < 1500; ++i) {
      const std::string log = std::filesystem::exists(log_) ? testutil::ReadFile(log_) : std::string();
      if (log.find("tovra:info daemon running: ") != std::string::npos &&
          std::filesystem::exists(std::filesystem::symlink_status(daemon_sock_))) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testutil::TempEnv env_;
  std::string spool_ = env_.Path("spool").string();
  std::string run_ = env_.Path("run").string();
  std::string home_ = env_.Path("home").string();
  std::string payload_ = env_.Path("payload.json").string();
  std::string socket_ = env_.Path("hook.sock").string();
  std::string log_ = env_.Path("logs/tovra.log").string();
  std::string daemon_sock_ = env_.Path("hook/hook.sock").string();
  pid_t daemon_pid_ = -1;
};

struct UserCase {
  std::string name;
  std::optional<std::string> user;
};
const std::vector<UserCase>& UserCases() {
  static const std::vector<UserCase> cases{
      {"without USER", std::nullopt},
      {"USER names no account", "alice-from-the-directory"},
      {"USER names another uid", "root"},
  };
  return cases;
}

// No daemon: the call fails open and its row goes to a file of its own uid,
// never root's.
TEST_F(UnnamedAccountE2E, FailsOpenAndSpoolsWithoutADaemon) {
  std::size_t rows = 0;
  for (const UserCase& c : UserCases()) {
    SCOPED_TRACE(c.name);
    auto r = RunHook(socket_, c.user);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("tovra-hook: claude send: dial: ")) << r.err;
    const std::string mine = RowsOfTheUnnamed();
    EXPECT_EQ(std::count(mine.begin(), mine.end(), '\n'), static_cast<long>(++rows)) << mine;
    EXPECT_NE(mine.find("\"reason\":\"dead_socket\",\"platform\":\"claude-code\""), std::string::npos) << mine;
  }
}

// A daemon that denies: the frame names the uid by its number and carries
// HOME, and the deny refuses the call.
TEST_F(UnnamedAccountE2E, IsJudgedByATestDaemon) {
  FakeDaemon daemon(socket_, FakeDaemon::Verdict(R"({"version":1,"mode":"enforce","decision":"deny","message":"no rm"})"));
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0) << "every account may connect, as to the daemon's socket";
  std::size_t n = 0;
  for (const UserCase& c : UserCases()) {
    SCOPED_TRACE(c.name);
    auto r = RunHook(socket_, c.user);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, "Tovra: no rm\n");
    const auto bodies = daemon.WaitBodies(++n);
    ASSERT_EQ(bodies.size(), n);
    hookwire::Event e;
    ASSERT_TRUE(hookwire::UnmarshalEvent(bodies.back(), &e)) << bodies.back();
    EXPECT_EQ(e.user, std::to_string(kUnnamed));
    EXPECT_EQ(e.home, home_);
  }
  EXPECT_EQ(RowsOfTheUnnamed(), "");
}

// The built daemon answers the unnamed uid as any other: its default shadow
// allow, silently, nothing spooled.
TEST_F(UnnamedAccountE2E, IsAnsweredByTheBuiltDaemon) {
  ASSERT_TRUE(StartDaemon()) << (std::filesystem::exists(log_) ? testutil::ReadFile(log_) : std::string());
  for (const UserCase& c : UserCases()) {
    SCOPED_TRACE(c.name);
    auto r = RunHook(daemon_sock_, c.user);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(RowsOfTheUnnamed(), "") << "the daemon answered every call";
}

// No function of the C library's name service is linked into the static
// hook image: no path of it can reach one. Read from the image's symbol
// table with nm (binutils, which scripts/bootstrap installs). Only the
// builds whose hook image is static have it: where the C library is shared
// (the sanitizer build) its name service runs as it should, and the
// archives' unused members are not dropped.
#if TOVRA_HOOK_STATIC_IMAGE
TEST(HookImage, LinksNoNameServiceCall) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_s{"nm", TOVRA_HOOK_BINARY};
  std::vector<char*> argv{argv_s[0].data(), argv_s[1].data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "nm", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) ::close(out[0]);
  ASSERT_EQ(rc, 0) << "nm did not start (binutils; scripts/bootstrap installs it)";
  std::string symbols;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) symbols.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nm failed";
  ASSERT_NE(symbols.find(" main\n"), std::string::npos) << "the image has no symbol table";
  ASSERT_EQ(symbols.find(" U __libc_start_main"), std::string::npos) << "the hook image links the C library shared";
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < symbols.size()) {
    std::size_t nl = symbols.find('\n', at);
    if (nl == std::string::npos) nl = symbols.size();
    const std::string line = symbols.substr(at, nl - at);
    at = nl + 1;
    const std::size_t sp = line.rfind(' ');
    const std::string name = sp == std::string::npos ? line : line.substr(sp + 1);
    for (const char* prefix : {"getpw", "getgrgid", "getgrnam", "getgrent", "getgrouplist", "getlogin", "initgroups", "getspnam", "cuserid"}) {
      if (name.starts_with(prefix)) found.push_back(name);
    }
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}
#endif

}  // namespace
}  // namespace tovra::hook
