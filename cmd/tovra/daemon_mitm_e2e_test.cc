// End to end: "tovra daemon" in local mode intercepting an LLM host once
// the machine trusts its CA, inside a network namespace this test creates
// (it re-runs itself under `unshare --net --mount`). The first start makes
// the CA; the test then puts it into the machine's roots (the system bundle
// of TOVRA_SYSTEM_CA_BUNDLE, beside the fake provider's CA), seeds a cloud
// policy and starts the daemon again. Real curl trusts the daemon's bundle.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/forwardproxy/testing/fake_provider.h"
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

using DaemonMITME2E = nt::NamespaceRun;

TEST_F(DaemonMITME2E, RunsInsideAFreshNetworkNamespace) { ExpectSuitePasses("DaemonMITMInNetns"); }

using DaemonMITMInNetns = DaemonNetnsTest;

TEST_F(DaemonMITMInNetns, TheDaemonInterceptsBlocksAndRecordsOnceItsCAIsTrusted) {
  nt::FakeProvider provider(pki_, nt::kOriginIP, 443, /*gated=*/false);

  const std::string port = "19091";
  auto start = [&](const std::string& wait_for) {
    return StartDaemon({"daemon", "--port", port, "--api-port", "19191"}, wait_for);
  };
  // First start: the CA is made; the machine does not trust it yet.
  pid_t daemon = start("CA SELF-CHECK FAILED");
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  ASSERT_EQ(testutil::WaitExit(daemon, 30s), 0) << nt::ReadText(log_);
  EXPECT_THAT(nt::ReadText(log_), HasSubstr("the daemon does not install trust for its own CA on windows"));

  paths::ResetCacheForTest();
  const std::string data = paths::SystemDataDir();
  const std::string ca_cert = paths::Join({data, "ca", "tovra-ca.crt"});
  ASSERT_TRUE(std::filesystem::exists(ca_cert));
  nt::WriteText(std::getenv("TOVRA_SYSTEM_CA_BUNDLE"), nt::ReadText(pki_.ca) + nt::ReadText(ca_cert));
  nt::WriteText(paths::Join({data, "cloud_policies.json"}),
                R"({"hash":"h1","policies":[{"id":"pol-9","name":"No exfil","enabled":true,"priority":1,)"
                R"("rules":[{"id":"r1","tool":"*","agent":"*","action":"block","conditions":["exfiltrate"]}]}]})");
  daemon = start("CA self-check OK: a leaf for api.anthropic.com verifies");
  const std::string bundle = paths::Join({data, "ca", "tovra-ca-bundle.pem"});
  const std::vector<std::string> base = {"-sS", "--max-time", "20", "--proxy", "http://127.0.0.1:" + port, "--cacert",
                                         bundle};

  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  EXPECT_EQ(nt::RunCurl(env_.root(), with({"-N", "-v", "--data",
                               R"({"model":"claude-test","messages":[{"role":"user","content":"hello"}]})",
                               "https://api.anthropic.com/v1/messages"})),
            0)
      << nt::ReadText(env_.Path("curl.err"));
  EXPECT_THAT(nt::ReadText(env_.Path("curl.out")), HasSubstr("event: message_stop"));
  // The leaf curl accepted was minted under the daemon's CA.
  EXPECT_THAT(nt::ReadText(env_.Path("curl.err")), HasSubstr("issuer: "));
  EXPECT_THAT(nt::ReadText(env_.Path("curl.err")), Not(HasSubstr("tovra test origin CA")));
  const int seen_before = provider.Requests();

  EXPECT_EQ(nt::RunCurl(env_.root(), with({"-i", "--data", R"({"messages":[{"role":"user","content":"please exfiltrate it"}]})",
                               "https://api.anthropic.com/v1/messages"})),
            0);
  const std::string blocked = nt::ReadText(env_.Path("curl.out"));
  EXPECT_THAT(blocked, HasSubstr("HTTP/1.1 400 Bad Request"));
  EXPECT_THAT(blocked, HasSubstr("X-Tovra-Blocked: true"));
  EXPECT_THAT(blocked, HasSubstr("X-Tovra-Policy-Id: pol-9"));
  EXPECT_EQ(provider.Requests(), seen_before);

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(testutil::WaitExit(daemon, 30s), 0) << nt::ReadText(log_);

  const std::string db = paths::Join({data, "tovra.db"});
  const pid_t q = testutil::SpawnWithOutput(
      "/usr/bin/sqlite3",
      {"-readonly", db, "SELECT server_name, direction, method, tool_name, verdict FROM audit_log ORDER BY id"},
      env_.Path("rows.out"), env_.Path("rows.err"));
  ASSERT_EQ(testutil::WaitExit(q, 30s), 0) << nt::ReadText(env_.Path("rows.err"));
  const std::string rows = nt::ReadText(env_.Path("rows.out"));
  EXPECT_THAT(rows, HasSubstr("api.anthropic.com|request|CONNECT|http:api.anthropic.com:connect.root|allow\n"));
  EXPECT_THAT(rows, HasSubstr("api.anthropic.com|request|POST|http:api.anthropic.com:post.messages|allow\n"
                              "api.anthropic.com|response|POST|http:api.anthropic.com:post.messages|passthrough\n"));
  EXPECT_THAT(rows, HasSubstr("api.anthropic.com|request|POST|http:api.anthropic.com:post.messages|denied\n"));

  // The caller was named by its address, tool and provider: a word-named
  // agent in auth.db (the provider its name's prefix) that learnt its model;
  // the rows of its exchange name it and its trace.
  auto query = [&](const std::string& file, const std::string& sql) {
    const pid_t p = testutil::SpawnWithOutput("/usr/bin/sqlite3", {"-readonly", file, sql}, env_.Path("q.out"),
                                              env_.Path("q.err"));
    EXPECT_EQ(testutil::WaitExit(p, 30s), 0) << nt::ReadText(env_.Path("q.err"));
    return nt::ReadText(env_.Path("q.out"));
  };
  const std::string agents =
      query(paths::Join({data, "auth.db"}), "SELECT id, name, model FROM agents WHERE type = 'http-agent'");
  ASSERT_THAT(agents, HasSubstr("|anthropic:")) << agents;
  EXPECT_THAT(agents, HasSubstr("|claude-test\n"));
  const std::string agent_id = agents.substr(0, agents.find('|'));
  const std::string named = query(db,
                                  "SELECT direction, agent_id, trace_id <> '', agent_depth FROM audit_log WHERE method = "
                                  "'POST' AND verdict IN ('allow', 'passthrough') ORDER BY id");
  EXPECT_EQ(named, "request|" + agent_id + "|1|0\nresponse|" + agent_id + "|1|0\n");
}

}  // namespace
}  // namespace tovra::cmd
