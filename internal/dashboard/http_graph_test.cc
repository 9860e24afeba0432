#include "internal/dashboard/http_graph.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/agent_graph.h"
#include "internal/dashboard/audit_rows_test_support.h"
#include "internal/dashboard/server_test_support.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

using ::testing::HasSubstr;

audit::Entry HTTPRow(std::int64_t id, std::string host, std::string direction, std::string ts) {
  audit::Entry e;
  e.id = id;
  e.timestamp = std::move(ts);
  e.server_name = host;
  e.direction = std::move(direction);
  e.method = "GET";
  e.verdict = "allow";
  e.tool_name = "http:" + host + ":get.path";
  e.arguments_json = R"({"url":"https://)" + host + R"(/path","method":"GET"})";
  return e;
}

TEST(BuildHTTPStreamGraphTest, NoRequestRowsGiveNoGraph) {
  EXPECT_FALSE(BuildHTTPStreamGraph({}));
  EXPECT_FALSE(BuildHTTPStreamGraph({HTTPRow(1, "a.example", "response", "t1")}));
  audit::Entry tool = testing::ToolRow("a", "read_file", "t1");
  EXPECT_FALSE(BuildHTTPStreamGraph({tool}));
}

TEST(BuildHTTPStreamGraphTest, DomainsKeepTheirLatestFiftyRequests) {
  std::vector<audit::Entry> rows;
  for (int i = 1; i <= 120; ++i) rows.push_back(HTTPRow(i, "busy.example", "request", fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
  audit::Entry risky = HTTPRow(500, "quiet.example", "request", "2026-01-01T00:00:00Z");
  risky.method = "POST";
  risky.risk_score = 80;
  risky.risk_level = "high";
  risky.verdict = "denied";
  rows.push_back(risky);
  rows.push_back(HTTPRow(501, "busy.example", "response", "2026-01-01T01:00:00Z"));
  const auto g = BuildHTTPStreamGraph(rows);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->Domains.size(), 2u);
  const HTTPDomainNode& busy = g->Domains[0];
  EXPECT_EQ(busy.Domain, "busy.example");
  EXPECT_EQ(busy.ID, StableHash("http-domain:busy.example"));
  EXPECT_EQ(busy.RequestCount, 120);
  ASSERT_EQ(busy.Requests.size(), 50u);
  EXPECT_EQ(busy.Requests.front().ID, "req-71");
  EXPECT_EQ(busy.Requests.back().ID, "req-120");
  EXPECT_EQ(busy.Requests.front().RiskLevel, "low");
  EXPECT_EQ(busy.Requests.front().URL, "https://busy.example/path");
  EXPECT_EQ(g->Domains[1].RiskMax, 80);
  EXPECT_EQ(g->Stats.TotalRequests, 121);
  EXPECT_EQ(g->Stats.TotalDomains, 2);
  EXPECT_EQ(g->Stats.Denied, 1);
  EXPECT_EQ(g->Stats.Flagged, 1);
  EXPECT_EQ(g->Stats.RiskDistribution.at("low"), 120);
  EXPECT_EQ(g->Stats.MethodCounts.at("POST"), 1);
  EXPECT_EQ(g->StartedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(g->UpdatedAt, "2026-01-01T00:02:00Z");  // response rows are not requests
  EXPECT_EQ(BuildHTTPStreamGraph(rows)->Domains[0].ID, busy.ID);

  json::Writer w;
  WriteHTTPStreamGraph(w, *g);
  const std::string text = *w.Finish();
  EXPECT_EQ(text.rfind(R"({"id":"http-stream","type":"http_stream","status":"active","startedAt":)", 0), 0u);
  EXPECT_THAT(text, HasSubstr(R"("stats":{"totalRequests":121,"totalDomains":2,"denied":1,"flagged":1,)"
                              R"("methodCounts":{"GET":120,"POST":1},"riskDistribution":{"high":1,"low":120}}})"));
}

TEST(EntryToHTTPStreamEventTest, PreviewsAreCutAtACharacterBoundary) {
  // 199 ASCII bytes and a two-byte character make 201 bytes: the cut keeps
  // the 199 bytes.
  const std::string at_limit(200, 'p');
  const std::string over = std::string(199, 'p') + "\xc3\xa9";
  struct Case {
    std::string preview, want;
  };
  const std::vector<Case> cases = {{at_limit, at_limit}, {over, std::string(199, 'p') + "..."}, {"", ""}};
  for (const Case& c : cases) {
    audit::Entry row = HTTPRow(1, "a.example", "request", "t1");
    json::Writer args;
    args.BeginObject();
    args.StringField("url", "https://a.example/x");
    args.StringField("body_preview", c.preview);
    args.EndObject();
    row.arguments_json = *args.Finish();
    auto ev = EntryToHTTPStreamEvent(row);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->BodyPreview, c.want);
    EXPECT_EQ(ev->Type, "http_request");
  }
}

TEST(EntryToHTTPStreamEventTest, TypesAndStatusCodes) {
  struct Case {
    std::string direction, verdict;
    std::optional<std::string> response;
    std::string type;
    std::int64_t status;
  };
  const std::vector<Case> cases = {
      {"request", "allow", std::nullopt, "http_request", 0},
      {"response", "allow", R"({"status":200})", "http_response", 200},
      {"response", "denied", R"({"status":403.7})", "http_denied", 403},
      {"response", "allow", "not json", "http_response", 0},
      {"request", "deny", std::nullopt, "http_denied", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction + " " + c.verdict);
    audit::Entry row = HTTPRow(1, "a.example", c.direction, "t1");
    row.verdict = c.verdict;
    row.response_json = c.response;
    auto ev = EntryToHTTPStreamEvent(row);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, c.type);
    EXPECT_EQ(ev->StatusCode, c.status);
  }
  audit::Entry bad = HTTPRow(1, "a.example", "request", "t1");
  bad.arguments_json = "[1]";
  auto ev = EntryToHTTPStreamEvent(bad);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->URL, "");
  EXPECT_FALSE(EntryToHTTPStreamEvent(testing::ToolRow("a", "read_file", "t1")));
}

class HTTPGraphRouteTest : public testing::ServerFixture {};

TEST_F(HTTPGraphRouteTest, AnswersTheGraphOrNoTrafficYet) {
  auto get = [&](std::string method) {
    return Do(testing::Call{.method = std::move(method), .target = "/api/stream/http/graph",
                            .headers = {{"Authorization", Bearer()}}});
  };
  EXPECT_EQ(get("GET").body, "{\"graph\":null,\"message\":\"no HTTP traffic yet\"}\n");
  testing::Insert(*srv_, {HTTPRow(0, "a.example", "response", "t1")});
  EXPECT_EQ(get("GET").body, "{\"graph\":null,\"message\":\"no HTTP traffic yet\"}\n");
  testing::Insert(*srv_, {HTTPRow(0, "a.example", "request", "t2")});
  EXPECT_THAT(get("GET").body, HasSubstr("\"domain\":\"a.example\""));
  EXPECT_EQ(get("POST").status, 405);
}

}  // namespace
}  // namespace tovra::dashboard
