// The posture self-check with the interception probe pointed at a loopback
// stand-in, the proxy address closed or listening, and the roots cache.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/fakecloud/fakecloud.h"
#include "internal/tamper/check.h"
#include "internal/testutil/temp_env.h"

namespace tovra::tamper {
namespace {

using namespace std::chrono_literals;

// A loopback listener on a port of the system's choosing; closed with the object.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 4);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { close(fd); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

std::string ClosedAddr() {
  Listener l;
  return l.Addr();  // closed when l goes
}

std::function<std::string(std::string_view)> Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Posture, ProbeRules) {
  struct Case {
    const char* url;
    std::string want;  // "" accepted
  };
  const std::vector<Case> cases = {
      {"https://api.anthropic.com/v1/models", ""},
      {"https://127.0.0.1:8443/v1/models", ""},
      {"http://api.anthropic.com/v1/models", "refused destination: intercept probe is https only"},
      {"https://example.com/v1/models", "refused destination: host is not on the allowlist"},
  };
  for (const auto& c : cases) {
    auto st = ProbeRules(c.url);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want) << c.url;
  }
}

TEST(Posture, EnvironmentTest) {
  struct Case {
    std::map<std::string, std::string> env;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"HTTPS_PROXY", "http://localhost:9090"}}, true},
      {{{"http_proxy", "http://[::1]:9090"}}, true},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8080"}}, false},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8080"}, {"HTTP_PROXY", "http://127.0.0.1:9090"}}, true},
      {{{"HTTPS_PROXY", "http://proxy.corp:9090"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(EnvProxyPointsAtLocal(Env(cases[i].env)), cases[i].want) << i;
}

TEST(Posture, ProxyConfiguredByListeningOrEnvironment) {
  testutil::TempEnv env;
  Listener proxy;
  CheckOptions o;
  o.probe_url = "https://127.0.0.1:1/v1/models";
  o.getenv = Env({});
  o.proxy_addr = proxy.Addr();
  EXPECT_TRUE(Check(o).proxy_configured);
  o.proxy_addr = ClosedAddr();
  EXPECT_FALSE(Check(o).proxy_configured);
  o.getenv = Env({{"HTTPS_PROXY", "http://localhost:9090"}});
  const Status s = Check(o);
  EXPECT_TRUE(s.proxy_configured);
  EXPECT_FALSE(s.es_ext_active);
  EXPECT_FALSE(s.daemon_plist_ok);
  EXPECT_FALSE(s.ca_trusted);
  EXPECT_FALSE(s.intercept_works);
  ASSERT_EQ(s.checked_at.size(), 20u) << s.checked_at;  // whole seconds, "Z"
  EXPECT_EQ(s.checked_at.back(), 'Z');
}

TEST(Posture, InterceptProbeJudgesTheIssuerOfATrustedChain) {
  struct Case {
    const char* name;
    std::string ca_name;
    bool trusted;
    bool redirect_elsewhere;
    bool want;
  };
  const std::vector<Case> cases = {
      {"intercepted and trusted", "Tovra Proxy CA", true, false, true},
      {"intercepting CA not trusted", "Tovra Proxy CA", false, false, false},
      {"another issuer", "fakecloud test root", true, false, false},
      {"redirect to another host is judged itself", "Tovra Proxy CA", true, true, true},
  };
  for (const auto& c : cases) {
    testutil::TempEnv env;
    auto chain = fakecloud::MakeCertChain({"localhost"}, {"127.0.0.1"}, c.ca_name);
    ASSERT_TRUE(chain);
    if (c.trusted) testutil::WriteFile(env.Path("system-ca-bundle.crt"), chain->ca_pem);
    fakecloud::ServerOptions so;
    so.chain = *chain;
    int served = 0;
    so.handler = [&](const fakecloud::Recorded&) -> std::optional<fakecloud::Answer> {
      ++served;
      if (c.redirect_elsewhere) return fakecloud::Answer{302, {{"Location", "https://example.com/v1/models"}}, ""};
      return fakecloud::Answer{200, {}, "{}"};
    };
    auto srv = fakecloud::Server::Start(so);
    ASSERT_TRUE(srv);
    CheckOptions o;
    o.probe_url = fmt::format("https://127.0.0.1:{}/v1/models", (*srv)->port());
    o.proxy_addr = ClosedAddr();
    o.getenv = Env({});
    o.system_bundle = env.Path("system-ca-bundle.crt").string();
    EXPECT_EQ(Check(o).intercept_works, c.want) << c.name;
    EXPECT_LE(served, 1) << c.name;
  }
}

TEST(Posture, StaleRootScanAnswersFromTheCache) {
  ResetRootsCacheForTest();
  SetTrustedRootListerForTest([] {
    std::this_thread::sleep_for(50ms);
    return Result<std::vector<std::string>>(Fail(Error("no keychain")));
  });
  auto first = CheckStaleTrustedRoots("/nonexistent/tovra-ca.crt");
  ASSERT_TRUE(first);  // the first refresh is still running
  EXPECT_FALSE(first->fetched);
  std::this_thread::sleep_for(200ms);
  auto later = CheckStaleTrustedRoots("/nonexistent/tovra-ca.crt");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "no keychain");
  // That call started another background refresh; once it has ended, a
  // prime runs on this thread.
  std::this_thread::sleep_for(200ms);
  SetTrustedRootListerForTest([] { return Result<std::vector<std::string>>(std::vector<std::string>{}); });
  PrimeTrustedRootsCache();
  auto fetched = CheckStaleTrustedRoots("/nonexistent/tovra-ca.crt");
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(fetched->fetched);
  EXPECT_EQ(fetched->present, 0);
  EXPECT_FALSE(fetched->current_fingerprint);
  SetTrustedRootListerForTest(nullptr);
  ResetRootsCacheForTest();
}

TEST(Posture, ClosedVocabularies) {
  EXPECT_EQ(LaneStateValues().size(), 5u);
  EXPECT_EQ(ExtensionStateValues().count("never_seen"), 1u);
  EXPECT_EQ(V1ReadRuleStateValues().size(), 6u);
  EXPECT_EQ(V1ReadFilterStateValues().size(), 9u);
}

}  // namespace
}  // namespace tovra::tamper
