#include "internal/outbound/request.h"

#include <gtest/gtest.h>

namespace tovra::outbound {
namespace {

std::string Reason(const Error& e) {
  const auto* r = As<RefusedError>(e);
  return r ? r->reason : "<untyped: " + e.Text() + ">";
}

class FakeClient : public Client {
 public:
  Result<Response> Do(const Request& request) override {
    seen.push_back(request.url.String());
    Response r;
    r.status = 204;
    return r;
  }
  std::vector<std::string> seen;
};

TEST(NewRequest, BuildsFromTheCheckedParse) {
  std::stop_source src;
  auto req = NewRequest(src.get_token(), "POST", "HTTPS://Api.Example.com:8443/v1/x?y=1", std::string("{}"),
                        {SameOrigin("https://api.example.com:8443")});
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url.HostPort(), "api.example.com:8443");
  EXPECT_EQ(req->url.RequestTarget(), "/v1/x?y=1");
  EXPECT_EQ(req->body, std::optional<std::string>("{}"));
  EXPECT_TRUE(req->header.fields().empty());
  src.request_stop();
  EXPECT_TRUE(req->stop.stop_requested());
}

TEST(NewRequest, Refusals) {
  struct Case {
    std::string url, reason;
  };
  const std::vector<Case> cases = {
      {"ftp://h/x", "scheme is not http or https"},
      {"http://a b/", "not a valid URL"},
      {"http://h\\@evil/", "not a valid URL"},
      {"http://:80/", "no host"},
      {"http://example.com/", "plaintext http to a non-loopback host"},
  };
  for (const auto& c : cases) {
    auto req = NewRequest({}, "GET", c.url, std::nullopt, {HTTPSOrLoopback});
    ASSERT_FALSE(req.has_value()) << c.url;
    EXPECT_EQ(Reason(req.error()), c.reason) << c.url;
    EXPECT_EQ(req.error().Text(), "refused destination: " + c.reason);
  }
}

TEST(NewRequest, MethodIsCheckedAfterTheDestination) {
  auto req = NewRequest({}, "", "https://h/", std::nullopt);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->method, "GET");
  req = NewRequest({}, "GET /evil", "https://h/", std::nullopt);
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().Text(), "outbound: invalid method");
  EXPECT_EQ(As<RefusedError>(req.error()), nullptr);
  req = NewRequest({}, "GET /evil", "ftp://h/", std::nullopt);
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(Reason(req.error()), "scheme is not http or https");
}

TEST(Get, SendsOnlyWhatPasses) {
  FakeClient client;
  auto resp = Get({}, client, "https://h/x", {NoUserinfo});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 204);
  auto refused = Get({}, client, "https://u@h/x", {NoUserinfo});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Reason(refused.error()), "URL carries userinfo");
  EXPECT_EQ(client.seen, (std::vector<std::string>{"https://h/x"}));
}

TEST(CheckRedirect, TenthRedirectIsRefusedNinthIsJudged) {
  auto policy = CheckRedirect({SameOrigin("https://a.example")});
  auto same = NewRequest({}, "GET", "https://a.example/next", std::nullopt);
  auto other = NewRequest({}, "GET", "https://b.example/next", std::nullopt);
  ASSERT_TRUE(same && other);
  // via = requests already in the chain: 9 means this is the 9th redirect.
  EXPECT_TRUE(policy(*same, 9));
  EXPECT_EQ(Reason(policy(*other, 9).error()), "not the configured origin");
  EXPECT_EQ(Reason(policy(*same, 10).error()), "stopped after 10 redirects");
  EXPECT_EQ(Reason(policy(*other, 11).error()), "stopped after 10 redirects");
  EXPECT_TRUE(policy(*same, 1));
  auto ftp = ParseURL("ftp://a.example/");
  ASSERT_TRUE(ftp);
  Request r;
  r.url = *ftp;
  EXPECT_EQ(Reason(policy(r, 1).error()), "scheme is not http or https");
}

TEST(Header, CaseInsensitiveAndRefusesInjection) {
  Header h;
  ASSERT_TRUE(h.Add("X-Thing", "a"));
  ASSERT_TRUE(h.Add("x-thing", "b"));
  EXPECT_EQ(h.Values("X-THING"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("x-Thing"), "a");
  ASSERT_TRUE(h.Set("X-Thing", "c"));
  EXPECT_EQ(h.Values("x-thing"), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(h.Add("Bad Name", "v"));
  EXPECT_FALSE(h.Add("", "v"));
  EXPECT_FALSE(h.Add("X-Ok", "v\r\nInjected: 1"));
  EXPECT_FALSE(h.Set("X-Thing", std::string("v\0w", 3)));
  EXPECT_EQ(h.Values("x-thing"), (std::vector<std::string>{"c"}));
  h.Del("X-THING");
  EXPECT_TRUE(h.Values("x-thing").empty());
}

}  // namespace
}  // namespace tovra::outbound
