// End to end: "tovra daemon" in local mode serves its local API on
// 127.0.0.1, inside a network namespace this test creates (so nothing the
// diagnostics report probes leaves the machine, and port 8080 is free):
// the token file, /health, the bearer on /api/status, the Host gate and
// refused cross-origin writes, `tovra diag` printing the daemon's own
// report, and `tovra coverage` finding the daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/daemon_netns_fixture.h"
#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/dashboard/loopback_get.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace nt = forwardproxy::nettest;

// One request written as given on a fresh connection; the whole answer.
std::string RawHTTP(int port, const std::string& request) { return testing::RawHTTP(port, request, 10s); }

using DaemonLocalAPIE2E = nt::NamespaceRun;

TEST_F(DaemonLocalAPIE2E, RunsInsideAFreshNetworkNamespace) {
  ExpectSuitePasses("DaemonLocalAPIInNetns", {.namespace_per_test = true});
}

class DaemonLocalAPIInNetns : public DaemonNetnsTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      testutil::WaitExit(pid_, 10s);
    }
    DaemonNetnsTest::TearDown();
  }
  bool StartDaemon(int api_port) {
    pid_ = testutil::SpawnWithOutput(
        TOVRA_BINARY,
        {"daemon", "--port", std::to_string(testutil::FreeLoopbackPort()), "--api-port", std::to_string(api_port)},
        env_.Path("daemon.out"), env_.Path("daemon.err"));
    return pid_ > 0 && testutil::WaitForText(log_, "tovra:info daemon running: ", 30s);
  }
  int StopDaemon() {
    if (::kill(pid_, SIGTERM) != 0) return -1;
    const int code = testutil::WaitExit(pid_, 30s);
    pid_ = -1;
    return code;
  }
  struct Run {
    int code = -1;
    std::string out, err;
  };
  Run Cli(const std::vector<std::string>& args) {
    testutil::WriteFile(env_.Path("cli.in"), "");
    Run r;
    r.code = testutil::RunWithInput(TOVRA_BINARY, args, env_.Path("cli.in"), env_.Path("cli.out"),
                                    env_.Path("cli.err"), 30s);
    r.out = testutil::ReadFile(env_.Path("cli.out"));
    r.err = testutil::ReadFile(env_.Path("cli.err"));
    return r;
  }
  std::string Diagnose() {
    return "\nstdout: " + testutil::ReadFile(env_.Path("daemon.out")) +
           "\nstderr: " + testutil::ReadFile(env_.Path("daemon.err")) + "\nlog: " + testutil::ReadFile(log_);
  }
  std::filesystem::path token_file_ = env_.Path("ProgramData/Tovra/data/dashboard-token");
  pid_t pid_ = -1;
};

TEST_F(DaemonLocalAPIInNetns, ServesItsAPIBehindTheAccessChain) {
  const int port = testutil::FreeLoopbackPort();
  ASSERT_TRUE(StartDaemon(port)) << Diagnose();
  EXPECT_THAT(testutil::ReadFile(env_.Path("daemon.out")), HasSubstr("  API: http://127.0.0.1:" + std::to_string(port)));

  struct stat st {};
  ASSERT_EQ(::stat(token_file_.c_str(), &st), 0) << Diagnose();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = testutil::ReadFile(token_file_);
  ASSERT_EQ(token.size(), 65u);
  token.pop_back();

  auto health = dashboard::LoopbackGet(port, "/health", "", 10s, 1 << 20);
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(health->body, HasSubstr("\"status\""));

  auto denied = dashboard::LoopbackGet(port, "/api/status", "", 10s, 1 << 20);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "{\"error\":\"unauthorized\"}\n");
  auto status = dashboard::LoopbackGet(port, "/api/status", "Bearer " + token, 10s, 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_THAT(status->body, HasSubstr("\"agents_count_status\":\"ok\""));

  const std::string foreign =
      RawHTTP(port, "GET /health HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.rfind("HTTP/1.1 403", 0), 0u) << foreign;
  EXPECT_THAT(foreign, HasSubstr("\r\n\r\nforbidden\n"));
  const std::string cross = RawHTTP(port, "POST /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                              "\r\nOrigin: https://evil.example\r\nContent-Length: 0\r\n"
                                              "Connection: close\r\n\r\n");
  EXPECT_EQ(cross.rfind("HTTP/1.1 403", 0), 0u) << cross;
  EXPECT_THAT(cross, HasSubstr("{\"error\":\"cross-origin request refused\"}\n"));

  // The data folder's token lets `tovra diag` print the daemon's own report,
  // log lines included.
  const Run diag = Cli({"diag", "--api-port", std::to_string(port)});
  EXPECT_EQ(diag.code, 0) << diag.err;
  EXPECT_THAT(diag.out, HasSubstr("\"daemon_health\": {"));
  EXPECT_THAT(diag.out, HasSubstr("\"daemon_alive\": true"));
  EXPECT_THAT(diag.out, HasSubstr("\"last_logs\": ["));
  EXPECT_THAT(diag.out, HasSubstr("daemon running: "));

  // Without the token file the command builds the report itself.
  std::filesystem::remove(token_file_);
  const Run local = Cli({"diag", "--api-port", std::to_string(port)});
  EXPECT_EQ(local.code, 0) << local.err;
  EXPECT_THAT(local.out, HasSubstr("\"daemon_health\": {"));
  EXPECT_EQ(StopDaemon(), 0) << Diagnose();
}

TEST_F(DaemonLocalAPIInNetns, CoverageFindsTheDaemonOnTheDefaultPort) {
  const auto home = env_.Path("home");
  std::filesystem::create_directories(home);
  env_.SetEnv("HOME", home.string());
  env_.UnsetEnv("SUDO_USER");
  const Run down = Cli({"coverage", "--json"});
  EXPECT_THAT(down.out, HasSubstr("\"daemon_running\": false"));
  ASSERT_TRUE(StartDaemon(8080)) << Diagnose();
  const Run up = Cli({"coverage", "--json"});
  EXPECT_THAT(up.out, HasSubstr("\"daemon_running\": true")) << up.out << up.err;
  EXPECT_THAT(up.err, ::testing::Not(HasSubstr("the daemon is not running")));
  EXPECT_EQ(StopDaemon(), 0) << Diagnose();
}

TEST_F(DaemonLocalAPIInNetns, AnAPIPortInUseEndsTheDaemonWithExitOne) {
  const int port = testutil::FreeLoopbackPort();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  pid_ = testutil::SpawnWithOutput(
      TOVRA_BINARY, {"daemon", "--port", std::to_string(testutil::FreeLoopbackPort()), "--api-port", std::to_string(port)},
      env_.Path("daemon.out"), env_.Path("daemon.err"));
  EXPECT_EQ(testutil::WaitExit(pid_, 30s), 1) << Diagnose();
  pid_ = -1;
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("failed to start services: service api: listen tcp 127.0.0.1:" +
                                                  std::to_string(port) + ": bind: "));
  ::close(fd);
}

}  // namespace
}  // namespace tovra::cmd
