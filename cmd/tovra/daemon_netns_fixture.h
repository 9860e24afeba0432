// The built daemon's network end-to-end tests: each runs inside a fresh
// network namespace of its own (NamespaceTest: the test's folder env_, the
// origins' PKI pki_), with the daemon's environment set for a local run:
// local mode, its log in log_, and none of the settings of a deployment, a
// service manager or a proxy that the caller's environment may carry.
#pragma once

#include <filesystem>

#include "internal/forwardproxy/testing/netns_suite.h"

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

  const std::filesystem::path log_ = env_.Path("logs/tovra.log");
};

}  // namespace tovra::cmd
