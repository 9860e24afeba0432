#include "internal/dashboard/server.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/dashboard/server_test_support.h"

namespace tovra::dashboard {
namespace {

using testing::Call;
using testing::ServerFixture;

class AccessChain : public ServerFixture {};

TEST_F(AccessChain, EachStepRefusesWithItsStatusAndText) {
  struct Case {
    std::string name;
    Call call;
    bool with_token;
    int status;
    std::string body;  // the whole body; "*" for any
  };
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  const Case cases[] = {
      {"health needs no token", {.target = "/health"}, false, 200, "{\"status\":\"healthy\"}\n"},
      {"health ignores a wrong token",
       {.target = "/health", .headers = {{"Authorization", "Bearer nope"}}},
       false,
       200,
       "*"},
      {"foreign peer", {.target = "/health", .peer = "10.0.0.5:4000"}, false, 403, "forbidden\n"},
      {"peer without port", {.target = "/health", .peer = "127.0.0.1"}, false, 403, "forbidden\n"},
      {"status needs the token", {.target = "/api/status"}, false, 401, unauthorized},
      {"status with the token", {.target = "/api/status"}, true, 200, "*"},
      {"preflight of a route", {.method = "OPTIONS", .target = "/api/status"}, false, 204, ""},
      {"preflight of no route under /api/", {.method = "OPTIONS", .target = "/api/nothing/here"}, false, 204, ""},
      {"preflight outside /api/", {.method = "OPTIONS", .target = "/debug/logs"}, false, 401, unauthorized},
      {"viewer with a slash needs the token", {.target = "/viewer/"}, false, 401, unauthorized},
      {"viewer with a slash and the token", {.target = "/viewer/"}, true, 404, "404 page not found\n"},
      {"diag with a slash needs the token", {.target = "/api/diag/"}, false, 401, unauthorized},
      {"diag with a slash and the token", {.target = "/api/diag/"}, true, 404, "404 page not found\n"},
      {"subtree without its slash, no token", {.target = "/api/cloud/event"}, false, 401, unauthorized},
      {"a token reaches the route", {.target = "/api/audit"}, true, 200,
       "{\"entries\":null,\"limit\":0,\"offset\":0,\"total\":0}\n"},
      {"no route", {.target = "/nothing"}, true, 404, "404 page not found\n"},
      {"no route for ingest", {.method = "POST", .target = "/api/events/ingest"}, true, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Call call = c.call;
    if (c.with_token) call.headers.emplace_back("Authorization", Bearer());
    const RecordedResponse r = Do(call);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.body != "*") EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status == 403 || c.status == 401) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

TEST_F(AccessChain, BearerCaseSpacingAndLastCharacter) {
  std::string last = srv_->DashboardToken();
  last.back() = last.back() == 'a' ? 'b' : 'a';
  const std::string values[] = {
      "bearer " + srv_->DashboardToken(),
      "Bearer  " + srv_->DashboardToken(),
      "Bearer " + last,
      "Basic " + srv_->DashboardToken(),
      srv_->DashboardToken(),
  };
  for (const std::string& v : values) {
    EXPECT_EQ(Do({.target = "/api/status", .headers = {{"Authorization", v}}}).status, 401) << v;
  }
  EXPECT_EQ(Do({.target = "/api/status", .headers = {{"Authorization", Bearer()}}}).status, 200);
}

TEST_F(AccessChain, SubtreeWithoutItsSlashIsRedirectedOnceAuthorized) {
  const RecordedResponse r =
      Do({.target = "/api/cloud/event?id=7", .headers = {{"Authorization", Bearer()}}});
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/api/cloud/event/?id=7");
  // With the slash the scoring route answers (not configured here).
  EXPECT_EQ(Do({.target = "/api/cloud/event/abc", .headers = {{"Authorization", Bearer()}}}).status, 503);
}

TEST_F(AccessChain, LocalhostOriginsAreEchoedAndVaryIsAlwaysSet) {
  struct Case {
    std::string origin;
    bool echoed;
  };
  const Case cases[] = {
      {"http://localhost:5173", true}, {"http://127.0.0.1:8080", true}, {"http://[::1]:3000", true},
      {"null", false},                 {"http://127.0.0.2", false},     {"%%not a url", false},
  };
  for (const Case& c : cases) {
    const RecordedResponse r = Do({.method = "OPTIONS", .target = "/api/status", .headers = {{"Origin", c.origin}}});
    EXPECT_EQ(r.status, 204) << c.origin;
    EXPECT_EQ(r.HasHeader("Access-Control-Allow-Origin"), c.echoed) << c.origin;
    if (c.echoed) EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(r.Header("Vary"), "Origin") << c.origin;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Tovra-CSRF");
    EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Credentials"));
    EXPECT_TRUE(r.body.empty());
  }
  // Outside /api/ no CORS header is set.
  EXPECT_FALSE(Do({.target = "/health", .headers = {{"Origin", "http://localhost:1"}}}).HasHeader("Vary"));
}

TEST_F(AccessChain, HostGateRefusesRebindingNames) {
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", 200}, {"localhost:8080", 200},       {"[::1]:8080", 200},
      {"", 403},               {"evil.example:8080", 403},    {"127.0.0.1:9999", 403},
      {"localhost", 403},      {"rebind.example.com", 403},
  };
  for (const Case& c : cases) {
    const RecordedResponse r = Do({.target = "/health", .host = c.host});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) EXPECT_EQ(r.body, "forbidden\n") << c.host;
  }
}

TEST_F(AccessChain, CrossOriginWritesAreRefusedBeforeAnyHandler) {
  struct Case {
    std::string method, target, origin;
    int status;
  };
  const Case cases[] = {
      {"POST", "/health", "http://evil.example", 403},
      {"POST", "/api/diag", "https://evil.example", 403},
      {"POST", "/api/approvals/abc/deny", "null", 403},
      {"PUT", "/api/status", "http://127.0.0.2", 403},
      {"POST", "/health", "http://localhost:3000", 200},
      {"GET", "/health", "http://evil.example", 200},
      {"HEAD", "/health", "http://evil.example", 200},
  };
  for (const Case& c : cases) {
    const RecordedResponse r = Do({.method = c.method, .target = c.target, .headers = {{"Origin", c.origin}}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"cross-origin request refused\"}\n");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
}

TEST_F(AccessChain, HealthAnswersTheWiredBodyForAnyMethod) {
  ServerOptions o;
  o.health_body = [] { return std::string("{\"status\":\"degraded\",\"x\":\"\\u003c\"}\n"); };
  Make(std::move(o));
  for (const char* m : {"GET", "POST", "DELETE"}) {
    const RecordedResponse r = Do({.method = m, .target = "/health"});
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"status\":\"degraded\",\"x\":\"\\u003c\"}\n");
  }
}

class Lifecycle : public ServerFixture {};

TEST_F(Lifecycle, TheTokenFileIsWrittenOwnerOnlyAndKeptAcrossRestarts) {
  const std::string path = (data_ / "dashboard-token").string();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(srv_->DashboardToken().size(), 64u);
  EXPECT_NE(err_.str().find("Dashboard API token generated: " + path), std::string::npos);
  EXPECT_EQ(err_.str().find(srv_->DashboardToken()), std::string::npos);
  const std::string first = srv_->DashboardToken();
  const std::string csrf = srv_->CSRFToken();
  srv_->Close();
  Make({});
  EXPECT_EQ(srv_->DashboardToken(), first);
  EXPECT_EQ(srv_->CSRFToken().size(), 64u);
  EXPECT_NE(srv_->CSRFToken(), csrf);
}

TEST_F(Lifecycle, ASecondStartOnATakenPortFailsAndCloseRunsOnce) {
  ASSERT_TRUE(srv_->StartAsync(0));
  const int port = srv_->Port();
  ASSERT_GT(port, 0);
  auto other = Server::NewWithOpts({.data_dir = data_.string(), .err = &err_});
  ASSERT_TRUE(other);
  const Status st = (*other)->StartAsync(port);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("bind"), std::string::npos) << st.error().Text();
  (*other)->Close();
  (*other)->Shutdown();
  srv_->Shutdown();
  srv_->Close();
}

}  // namespace
}  // namespace tovra::dashboard
