#include "internal/dashboard/cloud_scoring.h"

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/http_server.h"
#include "internal/dashboard/server_test_support.h"
#include "internal/json/document.h"

namespace tovra::dashboard {
namespace {

using testing::ServerFixture;

// A scoring service on loopback: records what reaches it and answers by path.
class FakeUpstream {
 public:
  struct Seen {
    std::string target;
    std::string api_key, accept, authorization, cookie;
  };
  explicit FakeUpstream(std::function<void(const Request&, ResponseWriter&)> answer = {})
      : answer_(std::move(answer)), http_([this](Request& req, ResponseWriter& w) { Serve(req, w); }) {
    EXPECT_TRUE(http_.Listen("127.0.0.1", 0));
    http_.Serve();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", http_.Port()); }
  int Port() const { return http_.Port(); }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(Request& req, ResponseWriter& w) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.target, req.Header("X-API-Key"), req.Header("Accept"), req.Header("Authorization"),
                       req.Header("Cookie")});
    }
    if (answer_) return answer_(req, w);
    w.SetHeader("Content-Type", "application/json");
    w.Write("{\"ok\":true}");
  }
  std::function<void(const Request&, ResponseWriter&)> answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  HTTPServer http_;
};

class CloudRoutes : public ServerFixture {
 protected:
  void Configure(std::string url, bool enabled = true, std::string key = "k-123", std::string customer = "cust-1") {
    ServerOptions o;
    intercept::RiskConfig rc;
    rc.remote_api = intercept::RemoteAPIConfig{.url = std::move(url),
                                               .api_key = std::move(key),
                                               .customer_id = std::move(customer),
                                               .enabled = enabled};
    o.policy.risk = rc;
    Make(std::move(o));
  }
  RecordedResponse Get(const std::string& target, std::string method = "GET") {
    return Do({.method = std::move(method),
               .target = target,
               .headers = {{"Authorization", Bearer()}, {"Cookie", "session=secret"}}});
  }
  static std::string Error(const RecordedResponse& r) {
    auto doc = json::Parse(r.body);
    if (!doc || !doc->Root().Find("error")) return "(no error in " + r.body + ")";
    return std::string(doc->Root().Find("error")->String());
  }
};

TEST_F(CloudRoutes, UpstreamURLsAndHeaders) {
  FakeUpstream up;
  struct Case {
    std::string base_suffix;  // appended to the upstream's origin
    std::string target;
    std::string upstream_target;
  };
  const Case cases[] = {
      {"", "/api/cloud/scores?limit=5&customer_id=other", "/scores/cust-1?customer_id=cust-1&limit=5"},
      {"", "/api/cloud/scores?z=1&a=x%20y&a=2", "/scores/cust-1?a=x+y&a=2&customer_id=cust-1&z=1"},
      {"/", "/api/cloud/summary", "/scores/cust-1/summary"},
      {"//", "/api/cloud/summary", "//scores/cust-1/summary"},
      {"/v1/", "/api/cloud/health", "/v1/health/detailed"},
      {"", "/api/cloud/event/evt-7", "/scores/event/evt-7"},
      {"", "/api/cloud/event/a%20b%2Fc?x=1", "/scores/event/a%20b%2Fc"},
      {"", "/api/cloud/justification?event_id=a%20b%26c&event_id=second", "/justification?event_id=a+b%26c"},
  };
  for (const Case& c : cases) {
    Configure(up.URL() + c.base_suffix);
    const std::size_t before = up.Requests().size();
    const RecordedResponse r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target << ": " << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}") << c.target;
    const auto seen = up.Requests();
    ASSERT_EQ(seen.size(), before + 1) << c.target;
    EXPECT_EQ(seen.back().target, c.upstream_target) << c.target;
    EXPECT_EQ(seen.back().api_key, "k-123");
    EXPECT_EQ(seen.back().accept, "application/json");
    // The caller's token and cookie stay local.
    EXPECT_EQ(seen.back().authorization, "");
    EXPECT_EQ(seen.back().cookie, "");
  }
}

TEST_F(CloudRoutes, RefusalsBeforeAnyUpstreamCall) {
  FakeUpstream up;
  struct Case {
    std::string name;
    bool enabled;
    std::string key;
    std::string method, target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST unconfigured", false, "k", "POST", "/api/cloud/scores", 405, "use GET"},
      {"POST configured", true, "k", "POST", "/api/cloud/health", 405, "use GET"},
      {"disabled", false, "k", "GET", "/api/cloud/summary", 503, "cloud API not configured"},
      {"no key", true, "", "GET", "/api/cloud/health", 503, "cloud API not configured"},
      {"no event id", true, "k", "GET", "/api/cloud/event/", 400, "event_id is required"},
      {"no justification id", true, "k", "GET", "/api/cloud/justification?event_id=", 400,
       "event_id query parameter is required"},
  };
  for (const Case& c : cases) {
    Configure(up.URL(), c.enabled, c.key);
    const RecordedResponse r = Get(c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(Error(r), c.error) << c.name;
  }
  EXPECT_TRUE(up.Requests().empty());
}

TEST_F(CloudRoutes, UpstreamStatusesRedirectsAndSizes) {
  FakeUpstream other;
  std::string self;
  FakeUpstream up([&](const Request& req, ResponseWriter& w) {
    if (req.path == "/health/detailed") {
      w.SetHeader("Location", "/moved");
      w.WriteHeader(302);
    } else if (req.path == "/moved") {
      w.SetHeader("Content-Type", "text/plain");
      w.Write("{\"moved\":true}");
    } else if (req.path == "/scores/cust-1/summary") {
      w.SetHeader("Location", other.URL() + "/stolen");
      w.WriteHeader(307);
    } else if (req.path == "/scores/event/missing") {
      w.SetHeader("Content-Type", "text/plain");
      w.WriteHeader(404);
      w.Write("{\"detail\":\"no such event\"}");
    } else if (req.path == "/scores/event/loop") {
      w.SetHeader("Location", "/scores/event/loop");
      w.WriteHeader(302);
    } else if (req.path == "/scores/event/huge") {
      w.Write(std::string(kCloudBodyLimit + 1, 'x'));
    } else if (req.path == "/scores/event/limit") {
      w.Write(std::string(kCloudBodyLimit, 'y'));
    }
  });
  Configure(up.URL());

  RecordedResponse r = Get("/api/cloud/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"moved\":true}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  r = Get("/api/cloud/summary");
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(Error(r), ::testing::StartsWith("cloud API unreachable: "));
  EXPECT_THAT(Error(r), ::testing::HasSubstr("not the configured origin"));
  EXPECT_TRUE(other.Requests().empty());

  r = Get("/api/cloud/event/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"detail\":\"no such event\"}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  r = Get("/api/cloud/event/loop");
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(Error(r), ::testing::HasSubstr("stopped after 10 redirects"));

  r = Get("/api/cloud/event/limit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kCloudBodyLimit);

  r = Get("/api/cloud/event/huge");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Error(r), "cloud API unreachable: response over 16 MiB");
}

TEST_F(CloudRoutes, UnreachableAndUnbuildableDestinations) {
  int closed_port = 0;
  {
    FakeUpstream gone;
    closed_port = gone.Port();
  }
  Configure(fmt::format("http://127.0.0.1:{}", closed_port));
  RecordedResponse r = Get("/api/cloud/health");
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(Error(r), ::testing::StartsWith("cloud API unreachable: "));

  Configure("ftp://127.0.0.1/base");
  r = Get("/api/cloud/health");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(Error(r), ::testing::StartsWith("failed to build request: "));
}

}  // namespace
}  // namespace tovra::dashboard
