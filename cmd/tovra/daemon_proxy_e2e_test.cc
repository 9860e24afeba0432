// End to end: "tovra daemon" in local mode as the agents' proxy, inside a
// network namespace this test creates (it re-runs itself under
// `unshare --net --mount`), with a fake provider host mapped to 192.0.2.10.
// Real curl goes through it; the audit store is read with sqlite3 -readonly.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/ports.h"
#include "internal/forwardproxy/testing/net_fixture.h"
#include "internal/intercept/policy_json.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"
#include "cmd/tovra/daemon_netns_fixture.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace nt = forwardproxy::nettest;

using DaemonProxyE2E = nt::NamespaceRun;

TEST_F(DaemonProxyE2E, RunsInsideAFreshNetworkNamespace) {
  // One namespace per test: each sets up its own addresses and hosts file.
  ExpectSuitePasses("DaemonProxyInNetns", {.namespace_per_test = true});
}

using DaemonProxyInNetns = DaemonNetnsTest;

TEST_F(DaemonProxyInNetns, CurlThroughTheDaemonAndTheConnectRowInTheAuditLog) {
  nt::FakeOrigin origin(pki_, nt::kOriginIP, 443);
  nt::CountingListener loop443("127.0.0.1", 443);

  const pid_t daemon = testutil::SpawnWithOutput(TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon", "--port", "19090"}), env_.Path("daemon.out"),
                                                 env_.Path("daemon.err"));
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(testutil::WaitForText(log_, "forward proxy listening on http://127.0.0.1:19090", 30s))
      << nt::ReadText(env_.Path("daemon.err")) << nt::ReadText(log_);
  ASSERT_TRUE(testutil::WaitForText(log_, "tovra:info daemon running: ", 30s));

  EXPECT_EQ(nt::RunCurl(env_.root(), {"-sS", "--max-time", "20", "--proxy", "http://127.0.0.1:19090", "--cacert",
                                     pki_.ca.string(), "https://api.anthropic.com/v1/messages"}),
            0)
      << nt::ReadText(env_.Path("curl.err"));
  EXPECT_EQ(nt::ReadText(env_.Path("curl.out")), "hello from origin");

  const std::string denied = nt::Exchange(19090, "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
  EXPECT_THAT(denied, HasSubstr("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(denied, HasSubstr(R"({"error":"blocked by tovra proxy","reason":"private_destination","target":"127.0.0.1:443"})"));
  EXPECT_EQ(loop443.Accepted(), 0);

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(testutil::WaitExit(daemon, 30s), 0) << nt::ReadText(log_);
  // The listener is closed: nothing answers on the port any more.
  EXPECT_THAT(nt::Exchange(19090, "CONNECT api.anthropic.com:443 HTTP/1.1\r\n\r\n"), HasSubstr("connect failed"));

  paths::ResetCacheForTest();
  const std::string db = paths::Join({paths::SystemDataDir(), "tovra.db"});
  const pid_t q = testutil::SpawnWithOutput(
      "/usr/bin/sqlite3",
      {"-readonly", db, "SELECT server_name, method, tool_name, arguments_json, verdict FROM audit_log ORDER BY id"},
      env_.Path("rows.out"), env_.Path("rows.err"));
  ASSERT_EQ(testutil::WaitExit(q, 30s), 0) << nt::ReadText(env_.Path("rows.err"));
  const std::string rows = nt::ReadText(env_.Path("rows.out"));
  // The machine does not trust the daemon's CA here: the CA self-check
  // latched, so the LLM host went blind before any row was recorded.
  EXPECT_THAT(rows, Not(HasSubstr("api.anthropic.com|CONNECT|")));
  EXPECT_THAT(rows, HasSubstr("127.0.0.1|CONNECT|http:127.0.0.1:connect.root|"
                              "{\"reason\":\"private_destination\",\"target\":\"127.0.0.1:443\"}|deny\n"));

  // Every row names the policy in force: with no policy file, the defaults.
  const pid_t h = testutil::SpawnWithOutput("/usr/bin/sqlite3",
                                            {"-readonly", db, "SELECT DISTINCT policy_hash FROM audit_log"},
                                            env_.Path("hash.out"), env_.Path("hash.err"));
  ASSERT_EQ(testutil::WaitExit(h, 30s), 0) << nt::ReadText(env_.Path("hash.err"));
  const auto want = intercept::PolicyDigest(intercept::DefaultPolicy());
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(nt::ReadText(env_.Path("hash.out")), *want + "\n");
}

// A policy file's deny rule through the daemon: the CONNECT of a denied
// host is refused although the machine does not trust the daemon's CA
// (every host goes blind then), a plain-HTTP request is judged on its URL's
// host whatever its Host header says, and other hosts still tunnel.
TEST_F(DaemonProxyInNetns, ADomainDenyRefusesTheHostBeforeAnyTunnel) {
  nt::FakeOrigin origin(pki_, nt::kOriginIP, 443);
  nt::CountingListener origin80(nt::kOriginIP, 80);
  // The policy file in the data folder, which it then names: the audit
  // store stays where the first test reads it.
  paths::ResetCacheForTest();
  const std::filesystem::path policy = paths::Join({paths::SystemDataDir(), "policy.json"});
  std::filesystem::create_directories(policy.parent_path());
  testutil::WriteFile(policy, R"({"version": 2, "forward_proxy": {"default_action": "allow", )"
                              R"("domains": [{"domain": "blocked.example", "action": "deny"}]}})");

  const pid_t daemon = testutil::SpawnWithOutput(
      TOVRA_BINARY, testutil::WithFreeDaemonPorts({"daemon", "--port", "19090", "--policy", policy.string()}),
      env_.Path("daemon.out"), env_.Path("daemon.err"));
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(testutil::WaitForText(log_, "forward proxy listening on http://127.0.0.1:19090", 30s))
      << nt::ReadText(env_.Path("daemon.err")) << nt::ReadText(log_);
  ASSERT_TRUE(testutil::WaitForText(log_, "tovra:info daemon running: ", 30s));

  const std::string connect =
      nt::ExchangeUntilQuiet(19090, "CONNECT blocked.example:443 HTTP/1.1\r\nHost: blocked.example:443\r\n\r\n");
  EXPECT_THAT(connect, HasSubstr("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(connect, HasSubstr(R"({"error":"blocked by tovra proxy","reason":"domain_policy",)"
                                 R"("target":"blocked.example:443"})"));
  EXPECT_THAT(connect, Not(HasSubstr("200 Connection Established")));
  EXPECT_EQ(origin.Accepted(), 0);
  const std::string plain =
      nt::ExchangeUntilQuiet(19090, "GET http://blocked.example/ HTTP/1.1\r\nHost: allowed.example\r\n\r\n");
  EXPECT_THAT(plain, HasSubstr("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(plain, HasSubstr(R"("reason":"domain_policy","target":"http://blocked.example/")"));
  EXPECT_EQ(origin80.Accepted(), 0);

  EXPECT_EQ(nt::RunCurl(env_.root(), {"-sS", "--max-time", "20", "--proxy", "http://127.0.0.1:19090", "--cacert",
                                     pki_.ca.string(), "https://allowed.example/"}),
            0)
      << nt::ReadText(env_.Path("curl.err"));
  EXPECT_EQ(nt::ReadText(env_.Path("curl.out")), "hello from origin");
  EXPECT_EQ(origin.Accepted(), 1);

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(testutil::WaitExit(daemon, 30s), 0) << nt::ReadText(log_);
  EXPECT_THAT(nt::ReadText(log_), HasSubstr("denied CONNECT blocked.example:443 (domain_policy)"));

  paths::ResetCacheForTest();
  const std::string db = paths::Join({paths::SystemDataDir(), "tovra.db"});
  const pid_t q = testutil::SpawnWithOutput(
      "/usr/bin/sqlite3",
      {"-readonly", db, "SELECT server_name, method, tool_name, arguments_json, verdict FROM audit_log ORDER BY id"},
      env_.Path("rows.out"), env_.Path("rows.err"));
  ASSERT_EQ(testutil::WaitExit(q, 30s), 0) << nt::ReadText(env_.Path("rows.err"));
  const std::string rows = nt::ReadText(env_.Path("rows.out"));
  EXPECT_THAT(rows, HasSubstr("blocked.example|CONNECT|http:blocked.example:connect.root|"
                              "{\"reason\":\"domain_policy\",\"target\":\"blocked.example:443\"}|deny\n"));
  EXPECT_THAT(rows, HasSubstr("blocked.example|GET|http:blocked.example:get.root|"
                              "{\"reason\":\"domain_policy\",\"target\":\"http://blocked.example/\"}|deny\n"));
  EXPECT_THAT(rows, Not(HasSubstr("allowed.example|")));
}

}  // namespace
}  // namespace tovra::cmd
