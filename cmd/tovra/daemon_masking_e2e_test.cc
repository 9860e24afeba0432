// End to end: the daemon reads the policy file named by --policy; a risk
// block whose risk_api points at a loopback listener makes the first build
// step log the remote risk API and the daemon starts; SIGTERM stops it (the
// risk session tracker's sweep with it) with exit 0. A policy file that
// cannot be decoded stops the daemon with exit 1 and the message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

using ::testing::HasSubstr;

// A loopback listener with a kernel-chosen port; closed at the end.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DaemonMaskingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    for (auto v : {"TOVRA_LOG_FILE", "TOVRA_DEPLOY_TOKEN", "TOVRA_PPROF", "NOTIFY_SOCKET", "TOVRA_PASSPHRASE",
                   "TOVRA_DATA_DIR"}) {
      env_.UnsetEnv(v);
    }
    paths::ResetCacheForTest();
    log_ = paths::LogFile();
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  std::string Diagnostics() const {
    return "stderr: " + testutil::ReadFile(err_) + "\nlog: " + testutil::ReadFile(log_);
  }

  testutil::TempEnv env_;
  std::filesystem::path out_ = env_.Path("stdout.txt");
  std::filesystem::path err_ = env_.Path("stderr.txt");
  std::filesystem::path log_;
};

TEST_F(DaemonMaskingE2E, ARemoteRiskAPIOnLoopbackIsLoggedAndTheDaemonStartsAndStops) {
  LoopbackListener server;
  ASSERT_GT(server.port(), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}", server.port());
  const std::string policy = env_.Path("policy.json").string();
  testutil::WriteFile(policy, fmt::format(R"({{"version": 1, "risk": {{"flag": 50, "risk_api": {{"url": "{}",
      "api_key": "k", "customer_id": "c", "enabled": true, "timeout_ms": 500}}}}}})",
                                          url));
  ASSERT_EQ(testutil::RunUntilTextThenStop(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon", "--policy", policy}), out_, err_, log_,
                                           "tovra:info daemon running: "),
            0)
      << Diagnostics();
  const std::string log_text = testutil::ReadFile(log_);
  EXPECT_THAT(log_text, HasSubstr("remote risk API configured: " + url));
}

TEST_F(DaemonMaskingE2E, AMalformedPolicyStopsTheDaemonWithExitOne) {
  const std::string policy = env_.Path("policy.json").string();
  testutil::WriteFile(policy, R"({"risk": {"flag": "high"}})");
  const pid_t pid = testutil::SpawnWithOutput(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon", "--policy", policy}), out_, err_);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testutil::WaitExit(pid, std::chrono::seconds(30)), 1) << Diagnostics();
  EXPECT_THAT(testutil::ReadFile(err_), HasSubstr("tovra: failed to load policy: ")) << Diagnostics();
}

}  // namespace
}  // namespace tovra::cmd
