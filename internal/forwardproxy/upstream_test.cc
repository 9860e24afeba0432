#include "internal/forwardproxy/upstream.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/forwardproxy/dial.h"
#include "internal/forwardproxy/guard.h"
#include "internal/log/log.h"

namespace tovra::forwardproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

DiscoveryEnv FakeEnv(std::map<std::string, std::string> vars,
                     std::map<std::string, std::vector<std::string>> names = {}) {
  DiscoveryEnv env;
  env.getenv = [vars](std::string_view n) {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::string() : it->second;
  };
  env.resolve = [names](std::string_view host) -> Result<std::vector<netaddr::Addr>> {
    auto it = names.find(std::string(host));
    if (it == names.end()) return Fail(Errorf("lookup {}: no such host", host));
    std::vector<netaddr::Addr> out;
    for (const auto& a : it->second) out.push_back(*ParseIP(a));
    return out;
  };
  return env;
}

std::string AllLogs() {
  std::string all;
  for (const auto& l : log::RecentLines(1000)) all += l + "\n";
  return all;
}

TEST(UpstreamDiscovery, CandidatesInOrder) {
  struct Case {
    std::string name;
    std::string configured;
    std::map<std::string, std::string> env;
    std::string want;  // String()
    std::string source;
  };
  const std::vector<Case> cases = {
      {"nothing", "", {{"NO_PROXY", " corp.example "}}, "upstream=direct", "none"},
      {"bare host from env", "", {{"TOVRA_UPSTREAM_PROXY", "proxy.corp"}},
       "upstream=http://proxy.corp:8080 source=env no_proxy=\"\"", "env"},
      {"https default port", "", {{"TOVRA_UPSTREAM_PROXY", "https://proxy.corp"}},
       "upstream=https://proxy.corp:443 source=env no_proxy=\"\"", "env"},
      {"config first", "http://cfg.corp:3128", {{"TOVRA_UPSTREAM_PROXY", "env.corp"}},
       "upstream=http://cfg.corp:3128 source=config no_proxy=\"\"", "config"},
      {"bad scheme skipped", "socks5://cfg.corp:1080", {{"TOVRA_UPSTREAM_PROXY", "env.corp:3128"}},
       "upstream=http://env.corp:3128 source=env no_proxy=\"\"", "env"},
      {"lower-case https_proxy", "", {{"HTTPS_PROXY", " "}, {"https_proxy", "low.corp:1"}},
       "upstream=http://low.corp:1 source=env no_proxy=\"\"", "env"},
      {"upper-case wins", "", {{"HTTPS_PROXY", "up.corp:1"}, {"https_proxy", "low.corp:1"}},
       "upstream=http://up.corp:1 source=env no_proxy=\"\"", "env"},
      {"HTTP_PROXY is not read", "", {{"HTTP_PROXY", "plain.corp:1"}}, "upstream=direct", "none"},
      {"credentials redacted", "", {{"TOVRA_UPSTREAM_PROXY", "http://alice:s3cret@proxy.corp:3128"}, {"no_proxy", "a,b"}},
       "upstream=http://REDACTED@proxy.corp:3128 source=env no_proxy=\"a,b\"", "env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = DiscoverUpstreamProxy(9090, c.configured, FakeEnv(c.env));
    EXPECT_EQ(cfg.String(), c.want);
    EXPECT_EQ(cfg.source, c.source);
  }
  auto cfg = DiscoverUpstreamProxy(9090, "", FakeEnv({{"NO_PROXY", " corp.example "}}));
  EXPECT_FALSE(cfg.Configured());
  EXPECT_EQ(cfg.no_proxy, "corp.example");
}

TEST(UpstreamDiscovery, RefusesItsOwnListener) {
  const std::map<std::string, std::vector<std::string>> names = {{"self.corp", {"192.0.2.1", "127.0.0.1"}},
                                                                 {"other.corp", {"192.0.2.2"}}};
  struct Case {
    std::string url;
    bool self;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9090", true},   {"http://[::1]:9090", true},      {"http://0.0.0.0:9090", true},
      {"http://LOCALHOST:9090", true},   {"http://a.localhost:9090", true}, {"http://self.corp:9090", true},
      {"http://unknown.corp:9090", true},  // cannot be resolved: refused rather than risked
      {"http://127.0.0.1:9091", false},  {"http://other.corp:9090", false},
  };
  const DiscoveryEnv env = FakeEnv({}, names);
  for (const auto& c : cases) {
    auto url = ParseProxyURL(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(SelfExclusion(*url, 9090, env), c.self) << c.url;
  }
  log::ResetForTesting();
  auto cfg = DiscoverUpstreamProxy(9090, "http://bob:pw@127.0.0.1:9090",
                                   FakeEnv({{"TOVRA_UPSTREAM_PROXY", "http://127.0.0.1:9091"}}));
  EXPECT_EQ(cfg.String(), "upstream=http://127.0.0.1:9091 source=env no_proxy=\"\"");
  const std::string logs = AllLogs();
  EXPECT_THAT(logs, HasSubstr("points at Tovra's own listener on port 9090"));
  EXPECT_THAT(logs, HasSubstr("http://REDACTED@127.0.0.1:9090"));
  EXPECT_THAT(logs, Not(HasSubstr("bob")));
  EXPECT_THAT(logs, Not(HasSubstr("pw@")));
}

TEST(UpstreamDiscovery, ParseErrorsNeverShowCredentials) {
  log::ResetForTesting();
  const std::vector<std::string> bad = {"ftp://carol:hunter2@proxy.corp", "http://carol:hunter2@:3128",
                                        "http://carol:hunter2@proxy.corp:12ab", ""};
  for (const auto& v : bad) {
    auto u = ParseProxyURL(v);
    ASSERT_FALSE(u) << v;
    EXPECT_THAT(u.error().Text(), Not(HasSubstr("hunter2"))) << v;
    EXPECT_THAT(u.error().Text(), Not(HasSubstr("carol"))) << v;
  }
  EXPECT_EQ(ParseProxyURL("").error().Text(), "empty proxy URL");
  EXPECT_EQ(ParseProxyURL("ftp://x").error().Text(), "unsupported proxy scheme \"ftp\" (only http and https)");
  (void)DiscoverUpstreamProxy(9090, "ftp://carol:hunter2@proxy.corp", FakeEnv({}));
  const std::string logs = AllLogs();
  EXPECT_THAT(logs, HasSubstr("upstream proxy: ignoring unparseable config value (30 bytes)"));
  EXPECT_THAT(logs, Not(HasSubstr("hunter2")));
  EXPECT_EQ(RedactProxyURL(std::nullopt), "<nil>");
  EXPECT_EQ(RedactProxyURL(*ParseProxyURL("https://u:p@[::1]:3128/path?q")), "https://REDACTED@[::1]:3128");
}

TEST(UpstreamDiscovery, PlaintextCredentialsWarn) {
  log::ResetForTesting();
  (void)DiscoverUpstreamProxy(9090, "", FakeEnv({{"TOVRA_UPSTREAM_PROXY", "http://dave:pa55@proxy.corp:3128"}}));
  const std::string logs = AllLogs();
  EXPECT_THAT(logs, HasSubstr("upstream proxy: env specifies credentials for a plaintext http:// proxy "
                              "(http://REDACTED@proxy.corp:3128)"));
  EXPECT_THAT(logs, Not(HasSubstr("pa55")));
}

TEST(NoProxy, StandardMatching) {
  struct Case {
    std::string list, host, port;
    bool bypass;
  };
  const std::vector<Case> cases = {
      {"corp.example", "corp.example", "443", true},
      {"corp.example", "api.corp.example", "443", true},
      {"corp.example", "xcorp.example", "443", false},
      {".corp.example", "corp.example", "443", false},
      {".corp.example", "api.corp.example", "443", true},
      {"*.corp.example", "corp.example", "443", false},
      {"*.corp.example", "a.b.corp.example", "443", true},
      {"corp.example:8443", "corp.example", "443", false},
      {"corp.example:8443", "corp.example", "8443", true},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"192.0.2.7", "192.0.2.7", "443", true},
      {"192.0.2.7:80", "192.0.2.7", "443", false},
      {"*", "anything.example", "443", true},
      {" CORP.Example , other", "api.corp.example", "443", true},
      {"other", "localhost", "443", true},
      {"other", "127.0.0.5", "443", true},
      {"other", "::1", "443", true},
      {"other", "example.com", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatcher(c.list).Bypass(c.host, c.port), c.bypass) << c.list << " / " << c.host << ":" << c.port;
  }
}

TEST(UpstreamHealth, WindowAndCounters) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::system_clock::now();
  UpstreamStats fresh;
  EXPECT_TRUE(fresh.HealthyAt(now));
  UpstreamStats s;
  s.direct_last_failure_at = now - 59s;
  EXPECT_FALSE(s.HealthyAt(now));
  s.direct_last_failure_at = now - 60s;
  EXPECT_TRUE(s.HealthyAt(now));
  s.proxy_last_failure_at = now - 1s;
  EXPECT_FALSE(s.HealthyAt(now));
  UpstreamStats rejected;
  rejected.target_rejected = 1;
  EXPECT_FALSE(rejected.HealthyAt(now));

  UpstreamMetrics m;
  m.NoteFailure(true, false, m.direct_dial_failed, false);
  m.NoteFailure(false, true, m.direct_dial_failed, false);
  auto snap = m.Snapshot(UpstreamProxyConfig{});
  EXPECT_EQ(snap.client_aborted, 1);
  EXPECT_EQ(snap.destination_unresolvable, 1);
  EXPECT_EQ(snap.direct_dial_failed, 0);
  EXPECT_EQ(snap.source, "none");
  EXPECT_TRUE(snap.HealthyAt(now));  // aborts and missing names never look unhealthy
  m.NoteFailure(false, false, m.direct_dial_failed, false);
  EXPECT_FALSE(m.Snapshot(UpstreamProxyConfig{}).Healthy());

  UpstreamStats js;
  js.dial_direct = 3;
  js.source = "env";
  js.configured = true;
  js.proxy_last_failure_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  EXPECT_EQ(js.ToJSON(),
            R"({"dial_direct":3,"dial_via_proxy":0,"proxy_connect_failed":0,"proxy_connect_refused_status":0,)"
            R"("upstream_tls_failed":0,"direct_dial_failed":0,"bypassed":0,"target_rejected":0,"client_aborted":0,)"
            R"("destination_unresolvable":0,"configured":true,"source":"env",)"
            R"("direct_last_success_at":"0001-01-01T00:00:00Z","direct_last_failure_at":"0001-01-01T00:00:00Z",)"
            R"("proxy_last_success_at":"0001-01-01T00:00:00Z","proxy_last_failure_at":"2026-01-01T00:00:00Z"})");
}

TEST(ProxyConnect, RequestBytes) {
  struct Case {
    std::string url, target, want;
  };
  const std::vector<Case> cases = {
      {"http://proxy.corp:3128", "api.example.com:443",
       "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      {"http://user:pass@proxy.corp:3128", "a.example:443",
       "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"http://user@proxy.corp:3128", "a.example:443",
       "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      {"http://us%40er:p%3Ass@proxy.corp:3128", "a.example:443",
       "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto req = BuildProxyConnect(*ParseProxyURL(c.url), c.target);
    ASSERT_TRUE(req) << c.url;
    EXPECT_EQ(*req, c.want);
  }
  auto bad = BuildProxyConnect(*ParseProxyURL("http://p:1"), "a.example:443\r\nX-Evil: 1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("refusing CONNECT: target address contains a control character"));
}

}  // namespace
}  // namespace tovra::forwardproxy
