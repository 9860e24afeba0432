#include "internal/httpclient/client.h"

#include <gtest/gtest.h>

#include "internal/fakecloud/fakecloud.h"
#include "internal/testutil/temp_env.h"

namespace tovra::httpclient {
namespace {

using fakecloud::Answer;

outbound::Request Req(std::string method, const std::string& url, std::optional<std::string> body = std::nullopt) {
  auto r = outbound::NewRequest({}, method, url, std::move(body));
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return *r;
}

TEST(ResolveReference, Table) {
  auto base = *outbound::ParseURL("https://api.example.com:8443/v1/machines/x?q=1");
  struct Case {
    std::string location, want;
  };
  for (const Case& c : std::vector<Case>{{"/v2/y", "https://api.example.com:8443/v2/y"},
                                         {"z?a=b", "https://api.example.com:8443/v1/machines/z?a=b"},
                                         {"//other.example/p", "https://other.example/p"},
                                         {"http://h.example/", "http://h.example/"},
                                         {"?only=q", "https://api.example.com:8443/v1/machines/x?only=q"}}) {
    auto got = ResolveReference(base, c.location);
    ASSERT_TRUE(got) << c.location;
    EXPECT_EQ(got->String(), c.want) << c.location;
  }
}

TEST(Client, BodyCapHeadersAndRedirectMethods) {
  fakecloud::ServerOptions so;
  so.tls = false;
  auto srv = fakecloud::Server::Start(so);
  ASSERT_TRUE(srv);
  (*srv)->Script("GET", "/big", Answer{200, {}, std::string(100, 'b')});
  (*srv)->Script("POST", "/see-other", Answer{303, {{"Location", "/landing"}}, ""});
  (*srv)->Script("POST", "/temporary", Answer{307, {{"Location", "/landing"}}, ""});
  (*srv)->Script("GET", "/landing", Answer{200, {}, "got"});
  (*srv)->Script("POST", "/landing", Answer{200, {}, "posted"});
  (*srv)->Script("GET", "/loop", Answer{302, {{"Location", "/loop"}}, ""});
  Client c(Options{});
  auto big = c.DoLimited(Req("GET", (*srv)->Origin() + "/big"), 10);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->body, std::string(10, 'b'));
  auto whole = c.Do(Req("GET", (*srv)->Origin() + "/big"));
  EXPECT_EQ(whole->body.size(), 100u);

  auto seen = c.Do(Req("POST", (*srv)->Origin() + "/see-other", std::string("payload")));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body, "got");
  auto kept = c.Do(Req("POST", (*srv)->Origin() + "/temporary", std::string("payload")));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, "posted");
  auto loop = c.Do(Req("GET", (*srv)->Origin() + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Text().find("stopped after 10 redirects"), std::string::npos) << loop.error().Text();

  auto reqs = (*srv)->Requests();
  ASSERT_GE(reqs.size(), 6u);
  EXPECT_FALSE(reqs[2].HasHeader("Content-Type"));  // no form type of libcurl's own
  EXPECT_FALSE(reqs[2].HasHeader("Accept"));
  EXPECT_EQ(reqs[2].body, "payload");
  EXPECT_EQ(reqs[3].method, "GET");  // 303: GET without the body
  EXPECT_EQ(reqs[3].body, "");
  EXPECT_EQ(reqs[5].method, "POST");  // 307: method and body kept
  EXPECT_EQ(reqs[5].body, "payload");
  EXPECT_EQ(reqs.size(), 6u + 10u);  // the loop sent ten requests
}

TEST(Client, NamesOnlyThroughTheResolver) {
  fakecloud::ServerOptions so;
  so.tls = false;
  auto srv = fakecloud::Server::Start(so);
  ASSERT_TRUE(srv);
  (*srv)->Script("GET", "/x", Answer{200, {}, "ok"});
  const std::string url = "http://cloud.example.test:" + std::to_string((*srv)->port()) + "/x";
  Client none(Options{});
  auto refused = none.Do(Req("GET", url));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("no resolver"), std::string::npos);
  int lookups = 0;
  int connected = 0;
  Options o;
  o.resolve = [&](std::string_view host, std::stop_token) -> Result<Resolved> {
    ++lookups;
    EXPECT_EQ(host, "cloud.example.test");
    return Resolved{{"127.0.0.1"}, "test"};
  };
  o.on_connected = [&](std::string_view, const Resolved&) { ++connected; };
  Client c(o);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do(Req("GET", url));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(lookups, 1);  // the answer is used again while it is recent
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(c.ConnectionsOpened(), 1u);
}

TEST(Client, IPv6AnswersGoToLibcurlInBrackets) {
  fakecloud::ServerOptions so;
  so.tls = false;
  auto srv = fakecloud::Server::Start(so);
  ASSERT_TRUE(srv);
  (*srv)->Script("GET", "/x", Answer{200, {}, "ok"});
  Options o;
  // Nothing listens on [::1] at that port: libcurl tries it, then the IPv4
  // answer. A malformed entry would fail the request before any connect.
  o.resolve = [](std::string_view, std::stop_token) -> Result<Resolved> {
    return Resolved{{"::1", "127.0.0.1"}, "test"};
  };
  Client c(o);
  auto r = c.Do(Req("GET", "http://v6.example.test:" + std::to_string((*srv)->port()) + "/x"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
}

TEST(Client, PoolWithoutCertificatesRefuses) {
  Options o;
  o.trust = Trust::kPool;
  o.pool_pem = "nothing";
  Client c(o);
  auto r = c.Do(Req("GET", "https://127.0.0.1:1/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "httpclient: the trust pool holds no certificate");
}

}  // namespace
}  // namespace tovra::httpclient
