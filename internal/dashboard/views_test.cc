#include <atomic>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/audit_rows_test_support.h"
#include "internal/dashboard/server_test_support.h"
#include "internal/json/writer.h"
#include "internal/session/store.h"
#include "internal/unisession/testing_test.h"
#include "internal/unisession/tracker.h"

namespace tovra::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Call;
using testing::Insert;
using testing::ParseBody;
using testing::ToolRow;

class ViewsTest : public testing::ServerFixture {
 protected:
  RecordedResponse Get(const std::string& target) { return Do(Call{.target = target, .headers = {{"Authorization", Bearer()}}}); }
  RecordedResponse Send(const std::string& method, const std::string& target, std::string body = "") {
    return Do(Call{.method = method, .target = target, .headers = {{"Authorization", Bearer()}}, .body = std::move(body),
                   .has_body = true});
  }
};

TEST_F(ViewsTest, AuditPagesEchoTheQueryAndCapTheLimit) {
  // 5001 rows: even ids "read_file", odd ids "write_file".
  for (int i = 1; i <= 5001; ++i) {
    audit::Entry e = ToolRow("agent", i % 2 == 0 ? "read_file" : "write_file", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(srv_->AuditDB()->InsertAtomic([e](std::string_view) -> Result<audit::Entry> { return e; }));
  }
  struct Case {
    std::string query;
    std::size_t rows;
    std::int64_t limit, offset, total, first_id;
  };
  const std::vector<Case> cases = {
      {"", 50, 0, 0, 5001, 5001},
      {"?limit=9999", 5000, 9999, 0, 5001, 5001},
      {"?limit=ten&offset=-", 50, 0, 0, 5001, 5001},
      {"?limit=10&offset=5", 10, 10, 5, 5001, 4996},
      {"?tool=write&limit=3", 3, 3, 0, 2501, 5001},
      {"?tool=read&limit=2", 2, 2, 0, 2500, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RecordedResponse r = Get("/api/audit" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json::Document d = ParseBody(r.body);
    const json::Value root = d.Root();
    EXPECT_EQ(root.FindExact("entries")->size(), c.rows);
    EXPECT_EQ(*root.FindExact("limit")->Int64(), c.limit);
    EXPECT_EQ(*root.FindExact("offset")->Int64(), c.offset);
    EXPECT_EQ(*root.FindExact("total")->Int64(), c.total);
    EXPECT_EQ(*testing::At(*root.FindExact("entries"), 0).FindExact("ID")->Int64(), c.first_id);
  }
}

TEST_F(ViewsTest, AuditEntriesAreKeyedByFieldNameWithNulls) {
  RecordedResponse empty = Get("/api/audit");
  EXPECT_EQ(empty.body, "{\"entries\":null,\"limit\":0,\"offset\":0,\"total\":0}\n");
  audit::Entry e = ToolRow("a", "read_file", "2026-01-01T00:00:00Z");
  e.risk_score = 7;
  Insert(*srv_, {e});
  json::Document d = ParseBody(Get("/api/audit").body);
  const json::Value entry = testing::At(*d.Root().FindExact("entries"), 0);
  std::vector<std::string> keys;
  for (const auto& m : entry.Members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "ID", "Timestamp", "ServerName", "Direction", "Method", "MessageID", "ToolName", "ArgumentsJSON",
                      "ResponseJSON", "Verdict", "RiskScore", "RiskLevel", "PolicyHash", "PrevHash", "Nonce",
                      "Signature", "PublicKey", "AgentID", "AgentName", "ScoringSource", "LocalScore", "RemoteScore",
                      "GNNScore", "Confidence", "ComplianceRefs", "BehavioralFlags", "ScoreDecomposition",
                      "Mitigations", "CloudEventID", "TraceID", "AgentDepth", "ParentAgentID", "SpawnDetected",
                      "ConfidenceBand", "SessionID", "ProcessPID", "ToolUseID", "ParentSessionID"}));
  EXPECT_TRUE(entry.FindExact("MessageID")->IsNull());
  EXPECT_EQ(*entry.FindExact("RiskScore")->Int64(), 7);
  EXPECT_TRUE(entry.FindExact("RiskLevel")->IsNull());
  EXPECT_EQ(entry.FindExact("Signature")->String(), "");
}

TEST_F(ViewsTest, AgentsAreListedCreatedAndChangedInStatus) {
  EXPECT_EQ(Get("/api/agents").body, "{\"agents\":null}\n");

  RecordedResponse made = Send("POST", "/api/agents", R"({"name":"builder"})");
  ASSERT_EQ(made.status, 201) << made.body;
  json::Document d = ParseBody(made.body);
  EXPECT_EQ(d.Root().FindExact("agent")->FindExact("type")->String(), "generic");
  EXPECT_EQ(d.Root().FindExact("agent")->FindExact("creator_id")->String(), "dashboard");
  EXPECT_FALSE(d.Root().FindExact("api_key")->String().empty());
  EXPECT_THAT(Get("/api/agents").body, HasSubstr("\"name\":\"builder\""));

  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const std::string big = R"({"name":"x","description":")" + std::string(1 << 20, 'd') + R"("})";
  const std::vector<Case> cases = {
      {"POST", "/api/agents", "not json", 400, R"({"error":"invalid JSON"})"},
      {"POST", "/api/agents", big, 400, R"({"error":"invalid JSON"})"},
      {"POST", "/api/agents", R"({"name":7})", 400, R"({"error":"invalid JSON"})"},
      {"POST", "/api/agents", R"({"type":"cli"})", 400, R"({"error":"name is required"})"},
      {"PUT", "/api/agents", "", 405, R"({"error":"use GET or POST"})"},
      {"POST", "/api/agents/builder", "", 400, R"({"error":"expected /api/agents/{name}/{action}"})"},
      {"POST", "/api/agents/builder/explode", "", 400, R"({"error":"action must be suspend, revoke, or activate"})"},
      {"GET", "/api/agents/builder/suspend", "", 405, R"({"error":"use POST"})"},
      {"POST", "/api/agents/ghost/suspend", "", 400, R"({"error":"agent \"ghost\" not found"})"},
      {"POST", "/api/agents/builder/suspend", "", 200, R"({"status":"suspended"})"},
      {"POST", "/api/agents/builder/activate", "", 200, R"({"status":"active"})"},
      {"POST", "/api/agents/builder/revoke", "", 200, R"({"status":"revoked"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RecordedResponse r = Send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  EXPECT_THAT(Get("/api/agents").body, HasSubstr("\"status\":\"revoked\""));
}

TEST_F(ViewsTest, ProvidersByIDByDomainAndAll) {
  struct Case {
    std::string target;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/api/providers?id=anthropic", 200,
       R"({"id":"anthropic","display_name":"Anthropic","color":"#D97757","icon_class":"anthropic","category":"frontier"})"},
      {"/api/providers?id=OpenAI", 200,
       R"({"id":"OpenAI","display_name":"OpenAI","color":"#6B7280","icon_class":"generic","category":"unknown"})"},
      {"/api/providers?id=aws-bedrock", 200,
       R"({"id":"aws-bedrock","display_name":"AWS Bedrock","color":"#FF9900","icon_class":"aws","category":"cloud"})"},
      {"/api/providers?id=nosuch", 200,
       R"({"id":"nosuch","display_name":"nosuch","color":"#6B7280","icon_class":"generic","category":"unknown"})"},
      {"/api/providers?domain=unknown.example", 200,
       R"({"id":"unknown","display_name":"Unknown","color":"#6B7280","icon_class":"unknown","category":"unknown"})"},
      {"/api/providers?domain=api.anthropic.com:443", 200,
       R"({"id":"anthropic","display_name":"Anthropic","color":"#D97757","icon_class":"anthropic","category":"frontier"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RecordedResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer + "\n");
  }
  json::Document all = ParseBody(Get("/api/providers").body);
  EXPECT_EQ(all.Root().FindExact("providers")->size(), 43u);
  EXPECT_EQ(Send("POST", "/api/providers").body, "{\"error\":\"use GET\"}\n");
}

TEST_F(ViewsTest, PolicyNeverShowsEitherAPIKey) {
  ServerOptions o;
  o.data_dir = env_.Path("data2").string();
  o.policy.version = 3;
  o.policy.cloud = intercept::CloudConfig{.url = "https://cloud.example", .api_key = "cloud-secret"};
  intercept::RiskConfig risk;
  risk.deny = 80;
  risk.remote_api = intercept::RemoteAPIConfig{.url = "https://risk.example", .api_key = "risk-secret", .customer_id = "c1"};
  o.policy.risk = risk;
  Make(std::move(o));
  RecordedResponse r = Get("/api/policy");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("secret")));
  EXPECT_THAT(r.body, HasSubstr("\"customer_id\":\"c1\""));
  EXPECT_THAT(r.body, HasSubstr("https://risk.example"));
  std::size_t blanks = 0;
  for (std::size_t at = r.body.find("\"api_key\":\"\""); at != std::string::npos; at = r.body.find("\"api_key\":\"\"", at + 1)) ++blanks;
  EXPECT_EQ(blanks, 2u);
  EXPECT_EQ(Send("POST", "/api/policy").status, 405);
}

TEST_F(ViewsTest, LiveProxySessionsOrTheUnconfiguredShape) {
  EXPECT_EQ(Get("/api/sessions").body, "{\"error\":\"session store not configured\",\"sessions\":[]}\n");

  session::StoreOptions so;
  so.start_cleanup = false;
  so.local_audit = "0";
  auto store = session::Store::NewStore("", std::move(so));
  ASSERT_TRUE(store) << store.error().Text();
  std::shared_ptr<session::Store> shared(std::move(*store));
  session::SessionPtr s = shared->Create("key-1", "agent-1", "trace-1", "claude-code");
  shared->SetPID(s->SessionID, 4242);
  ServerOptions o;
  o.data_dir = env_.Path("data2").string();
  o.session_store = shared;
  Make(std::move(o));
  json::Document d = ParseBody(Get("/api/sessions").body);
  ASSERT_EQ(*d.Root().FindExact("count")->Int64(), 1);
  const json::Value v = testing::At(*d.Root().FindExact("sessions"), 0);
  std::vector<std::string> keys;
  for (const auto& m : v.Members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "agent_id", "platform", "state", "pid", "action_count",
                                            "message_count", "started_at", "last_seen_at", "duration_seconds"}));
  EXPECT_EQ(v.FindExact("session_id")->String(), s->SessionID);
  EXPECT_EQ(*v.FindExact("pid")->Int64(), 4242);
}

TEST_F(ViewsTest, RecentEventsAskForABoundedCount) {
  EXPECT_EQ(Get("/api/es/events").body, "{\"count\":0,\"events\":[]}\n");
  std::atomic<int> asked{0};
  ServerOptions o;
  o.data_dir = env_.Path("data2").string();
  o.recent_events = [&asked](int n) {
    asked = n;
    return std::vector<std::string>{R"({"event_id":"e1"})"};
  };
  Make(std::move(o));
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 200}, {"?limit=0", 200}, {"?limit=5000", 200}, {"?limit=x", 200}, {"?limit=7", 7}, {"?limit=1000", 1000}};
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    RecordedResponse r = Get("/api/es/events" + query);
    EXPECT_EQ(r.body, "{\"count\":1,\"events\":[{\"event_id\":\"e1\"}]}\n");
    EXPECT_EQ(asked.load(), want);
  }
}

TEST_F(ViewsTest, AgentSessionsMergeEndedOnesByPID) {
  EXPECT_EQ(Get("/api/es/sessions").body, "{\"counts\":{},\"sessions\":[]}\n");

  auto insp = std::make_shared<unisession::testing::FakeInspector>();
  insp->procs[100].alive = true;
  auto tracker = std::make_shared<unisession::Tracker>(std::vector<unisession::Option>{
      unisession::WithInspector(insp), unisession::WithoutReaper(),
      unisession::WithSelfPID(unisession::testing::kTestSelfPID),
      unisession::WithHomesRoot("/nonexistent-tovra-test-homes")});
  tracker->Bootstrap({unisession::AgentInfo{.pid = 100, .ppid = 1, .platform = "claude-code", .start_time_us = 100}});
  ServerOptions o;
  o.data_dir = env_.Path("data2").string();
  o.session_tracker = tracker;
  Make(std::move(o));
  auto row = [](std::string session, std::int64_t pid, std::string ts) {
    audit::Entry e = ToolRow("a", "read_file", std::move(ts));
    e.session_id = std::move(session);
    e.process_pid = pid;
    return e;
  };
  // The live root's pid, then an ended pid twice under two session ids.
  Insert(*srv_, {row("s-live-old", 100, "2026-01-01T00:00:01Z"), row("s-end-a", 200, "2026-01-01T00:00:02Z"),
                 row("s-end-a", 200, "2026-01-01T00:00:03Z"), row("s-end-b", 200, "2026-01-01T00:00:04Z")});
  json::Document d = ParseBody(Get("/api/es/sessions").body);
  EXPECT_EQ(*d.Root().FindExact("counts")->FindExact("claude-code")->Int64(), 1);
  const json::Value sessions = *d.Root().FindExact("sessions");
  ASSERT_EQ(sessions.size(), 2u) << d.Root().Raw();
  EXPECT_EQ(*testing::At(sessions, 0).FindExact("root_pid")->Int64(), 100);
  EXPECT_EQ(testing::At(sessions, 0).FindExact("cloud_id")->String().size(), 36u);
  const json::Value ended = testing::At(sessions, 1);
  EXPECT_EQ(ended.FindExact("id")->String(), "s-end-b");
  EXPECT_EQ(ended.FindExact("cloud_id")->String(), "");
  EXPECT_EQ(ended.FindExact("platform")->String(), "(ended)");
  EXPECT_EQ(ended.FindExact("state")->String(), "ended");
  EXPECT_EQ(*ended.FindExact("root_pid")->Int64(), 200);
  EXPECT_EQ(*ended.FindExact("action_count")->Int64(), 1);
  EXPECT_EQ(ended.FindExact("started_at")->String(), "2026-01-01T00:00:04Z");
}

}  // namespace
}  // namespace tovra::dashboard
