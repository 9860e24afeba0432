// End to end: "tovra daemon" in local mode answers hook frames on its socket
// (TOVRA_HOOK_SOCKET inside a temporary machine folder), for root and for an
// unprivileged caller, and removes the socket when SIGTERM has run the
// teardown.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"
#include "pkg/hookwire/frame.h"

extern char** environ;

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kDefaultVerdict = R"({"version":1,"mode":"shadow","decision":"allow"})";

std::string Frame(std::string_view body) { return hookwire::FrameHeader(body.size()) + std::string(body); }

std::string EventBody(pid_t anchor) {
  return fmt::format(R"({{"v":"1","tool_name":"Bash","platform":"claude-code","phase":"pre","parent_pid":{}}})",
                     anchor);
}

// Dials path, sends bytes and collects everything the daemon writes until it
// closes; false when nobody listens. System calls and the caller's buffers
// only, so a forked child may call it.
bool RoundTrip(const char* path, const char* bytes, std::size_t len, char* out, std::size_t cap, std::size_t* got) {
  *got = 0;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return false;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::size_t off = 0; off < len;) {
    const ssize_t n = ::send(fd, bytes + off, len - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  for (;;) {
    const ssize_t n = ::read(fd, out + *got, cap - *got);
    if (n <= 0 || *got + static_cast<std::size_t>(n) >= cap) break;
    *got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

// The same, answering "<dial failed>" when nobody listens.
std::string RoundTrip(const std::string& path, const std::string& bytes) {
  char out[4096];
  std::size_t got = 0;
  if (!RoundTrip(path.c_str(), bytes.data(), bytes.size(), out, sizeof out, &got)) return "<dial failed>";
  return std::string(out, got);
}

pid_t Spawn(const std::vector<std::string>& args, const std::filesystem::path& out, const std::filesystem::path& err) {
  return testutil::SpawnWithOutput(TOVRA_BINARY, args, out, err);
}

int WaitExit(pid_t pid, std::chrono::seconds within) { return testutil::WaitExit(pid, within); }

class DaemonHookE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_.string());
    env_.SetEnv("TOVRA_HOOK_SOCKET", sock_);
    env_.UnsetEnv("TOVRA_DEPLOY_TOKEN");
    env_.UnsetEnv("NOTIFY_SOCKET");
    env_.UnsetEnv("TOVRA_HOOK_ANCHOR_ENFORCE");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts the daemon (debug log, which names each teardown step) and waits
  // for its running line.
  bool Start() {
    const auto cfg = env_.Path("config.yaml");
    testutil::WriteFile(cfg, "log_level: debug\n");
    pid_ = Spawn(testutil::WithFreeDaemonPorts({"daemon", "--config", cfg.string()}), out_, err_);
    if (pid_ <= 0) return false;
    return testutil::WaitForText(log_, "tovra:info daemon running: ", 30s);
  }
  int Stop() {
    if (kill(pid_, SIGTERM) != 0) return -1;
    const int code = WaitExit(pid_, 30s);
    pid_ = -1;
    return code;
  }

  testutil::TempEnv env_;
  std::filesystem::path log_ = env_.Path("logs/tovra.log");
  std::filesystem::path out_ = env_.Path("stdout.txt");
  std::filesystem::path err_ = env_.Path("stderr.txt");
  std::string sock_ = env_.Path("hook/hook.sock").string();
  pid_t pid_ = -1;
};

TEST_F(DaemonHookE2E, AnswersAnEventFrameWithTheDefaultVerdictAndTearsDownOnSigterm) {
  ASSERT_TRUE(Start()) << "stderr: " << testutil::ReadFile(err_) << "\nlog: " << testutil::ReadFile(log_);
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("hook: listening on " + sock_));
  struct stat st {};
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // This test runs as root, so it is admitted; its own pid is a vouched anchor.
  EXPECT_EQ(RoundTrip(sock_, Frame(EventBody(::getpid()))), Frame(kDefaultVerdict));
  // A rejected frame (host-scoped, no anchor) is never answered.
  EXPECT_EQ(RoundTrip(sock_, Frame(R"({"v":"1","tool_name":"Bash","parent_pid":0})")), "");
  EXPECT_EQ(RoundTrip(sock_, Frame(EventBody(::getpid()))), Frame(kDefaultVerdict));

  ASSERT_EQ(Stop(), 0) << testutil::ReadFile(err_);
  const std::string log = testutil::ReadFile(log_);
  const std::size_t signal_at = log.find("received signal terminated");
  ASSERT_NE(signal_at, std::string::npos) << log;
  EXPECT_NE(log.find("shutdown: teardown step 7/11 hook-lane-drain", signal_at), std::string::npos) << log;
  EXPECT_NE(log.find("shutdown: teardown step 11/11 claimcheck-stop", signal_at), std::string::npos) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("drain exceeded its shutdown budget")));
  // The listener removed its own socket at stop.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock_)));
}

// On a machine without a session manager (this build's containers and CI),
// an unprivileged caller is admitted: its session is one of the running
// processes'.
TEST_F(DaemonHookE2E, AnswersAnUnprivilegedCallerWithoutASessionManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller under another uid";
  struct stat sd {};
  if (::stat("/run/systemd/system", &sd) == 0) {
    GTEST_SKIP() << "this machine runs a session manager: its own records decide who is logged on";
  }
  // The caller must reach the socket through the temporary folder.
  ASSERT_EQ(::chmod(env_.Path("").c_str(), 0711), 0);
  ASSERT_TRUE(Start()) << "stderr: " << testutil::ReadFile(err_) << "\nlog: " << testutil::ReadFile(log_);

  const std::string expected = Frame(kDefaultVerdict);
  const std::string path = sock_;
  int res[2];
  ASSERT_EQ(::pipe(res), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(res[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // The caller's own pid is its anchor.
    char body[256];
    const int blen = std::snprintf(
        body, sizeof body, R"({"v":"1","tool_name":"Bash","platform":"claude-code","phase":"pre","parent_pid":%d})",
        static_cast<int>(::getpid()));
    char frame[300];
    const auto n = static_cast<std::uint32_t>(blen);
    // The header: the body length, big-endian, as FrameHeader writes it.
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    std::memcpy(frame + 4, body, static_cast<std::size_t>(blen));
    char out[4096];
    std::size_t got = 0;
    if (!RoundTrip(path.c_str(), frame, 4 + static_cast<std::size_t>(blen), out, sizeof out, &got)) ::_exit(11);
    (void)!::write(res[1], out, got);
    ::_exit(0);
  }
  ::close(res[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(res[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(res[0]);
  EXPECT_EQ(WaitExit(child, 10s), 0);
  EXPECT_EQ(answer, expected) << testutil::ReadFile(log_);

  ASSERT_EQ(Stop(), 0) << testutil::ReadFile(err_);
}

}  // namespace
}  // namespace tovra::cmd
