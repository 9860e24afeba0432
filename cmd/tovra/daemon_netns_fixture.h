// The built daemon's network end-to-end tests: each runs inside a fresh
// network namespace of its own (NamespaceTest: the test's folder env_, the
// origins' PKI pki_), with the daemon's environment set for a local run:
// local mode, its log in log_, and none of the settings of a deployment, a
// service manager or a proxy that the caller's environment may carry.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "internal/forwardproxy/testing/netns_suite.h"
#include "internal/testutil/child_process.h"

namespace tovra::cmd {

class DaemonNetnsTest : public forwardproxy::nettest::NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    env_.SetEnv("TOVRA_LOG_FILE", log_.string());
    for (const char* v : {"TOVRA_DEPLOY_TOKEN", "NOTIFY_SOCKET", "HTTPS_PROXY", "https_proxy", "TOVRA_UPSTREAM_PROXY"}) {
      env_.UnsetEnv(v);
    }
  }

  // Starts the built daemon with args and waits for wait_for and its
  // "daemon running" line among the log lines written after the start: the
  // log keeps those of an earlier start, whose "daemon running" would let a
  // test go on before this start's proxy listens. The daemon's pid.
  pid_t StartDaemon(const std::vector<std::string>& args, const std::string& wait_for) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(log_, ec);
    const std::size_t from = ec ? 0 : static_cast<std::size_t>(size);
    const pid_t d = testutil::SpawnWithOutput(TOVRA_BINARY, args, env_.Path("daemon.out"), env_.Path("daemon.err"));
    EXPECT_GT(d, 0);
    EXPECT_TRUE(testutil::WaitForTextAfter(log_, from, wait_for, std::chrono::seconds(30)))
        << forwardproxy::nettest::ReadText(env_.Path("daemon.err")) << forwardproxy::nettest::ReadText(log_);
    EXPECT_TRUE(testutil::WaitForTextAfter(log_, from, "tovra:info daemon running: ", std::chrono::seconds(30)));
    return d;
  }

  const std::filesystem::path log_ = env_.Path("logs/tovra.log");
};

}  // namespace tovra::cmd
