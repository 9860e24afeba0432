#include <gtest/gtest.h>

#include "internal/approval/store.h"
#include "internal/auth/db.h"
#include "internal/dashboard/server_test_support.h"
#include "internal/json/document.h"

namespace tovra::dashboard {
namespace {

class StatusAPI : public testing::ServerFixture {
 protected:
  std::string Status() {
    const RecordedResponse r = Do({.target = "/api/status", .headers = {{"Authorization", Bearer()}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    return r.body;
  }
};

TEST_F(StatusAPI, AFailingAgentStoreIsReportedInBand) {
  auto auth = auth::OpenDB(data_.string());
  ASSERT_TRUE(auth);
  ServerOptions o;
  o.auth_db = *auth;
  Make(std::move(o));
  ASSERT_TRUE(srv_->ApprovalDB()->Create("a", "n", "t", "{}", "local", std::nullopt, std::nullopt, 3600));
  ASSERT_TRUE((*auth)->Close());
  const std::string body = Status();
  auto doc = json::Parse(body);
  ASSERT_TRUE(doc);
  const json::Value root = doc->Root();
  EXPECT_EQ(root.FindExact("agents_total")->NumberText(), "-1");
  EXPECT_EQ(root.FindExact("agents_active")->NumberText(), "-1");
  EXPECT_EQ(root.FindExact("agents_count_status")->String(), "unavailable");
  EXPECT_EQ(root.FindExact("approvals_pending")->NumberText(), "1");
  EXPECT_EQ(root.FindExact("approvals_expired")->NumberText(), "0");
  EXPECT_EQ(root.FindExact("approvals_count_status")->String(), "ok");
}

TEST_F(StatusAPI, BeforeTheFirstRefreshTheAuditBlockIsPending) {
  const std::string body = Status();
  auto doc = json::Parse(body);
  ASSERT_TRUE(doc);
  const json::Value audit = *doc->Root().FindExact("audit");
  EXPECT_EQ(audit.FindExact("stats_status")->String(), "pending");
  EXPECT_EQ(audit.FindExact("stats_computed_at")->String(), "");
  EXPECT_FALSE(audit.FindExact("refresh_duration_ms"));
  EXPECT_EQ(audit.FindExact("unsigned_rows")->NumberText(), "0");
  EXPECT_EQ(doc->Root().FindExact("data_dir")->String(), data_.string());
  EXPECT_EQ(doc->Root().FindExact("agents_count_status")->String(), "ok");
  EXPECT_TRUE(doc->Root().FindExact("audit_integrity")->IsNull());
  // Keys of the mapping come in byte order.
  EXPECT_LT(body.find("\"agents_active\""), body.find("\"agents_total\""));
  EXPECT_LT(body.find("\"approvals_count_status\""), body.find("\"audit\""));
}

TEST_F(StatusAPI, RemoteScoringByConfiguration) {
  struct Case {
    std::optional<bool> enabled;  // nullopt: no risk_api block
    std::string want;
  };
  const Case cases[] = {{std::nullopt, R"({"configured":false,"status":"not_configured"})"},
                        {true, R"({"configured":true,"status":"no_recent_activity","url":"https://scorer.example"})"},
                        {false, R"({"configured":false,"status":"disabled","url":"https://scorer.example"})"}};
  for (const Case& c : cases) {
    srv_->Close();
    ServerOptions o;
    if (c.enabled) {
      intercept::RiskConfig risk;
      risk.remote_api = intercept::RemoteAPIConfig{.url = "https://scorer.example", .enabled = *c.enabled};
      o.policy.risk = risk;
    }
    o.audit_integrity = [] { return std::string(R"({"status":"empty"})"); };
    Make(std::move(o));
    const std::string body = Status();
    EXPECT_NE(body.find("\"remote_scoring\":" + c.want), std::string::npos) << body;
    EXPECT_NE(body.find("\"audit_integrity\":{\"status\":\"empty\"}"), std::string::npos) << body;
  }
}

TEST_F(StatusAPI, DiagIsPublicAndToldWhetherTheTokenCame) {
  RecordedResponse r = Do({.target = "/api/diag"});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "{\"error\":\"diag not wired (daemon may be starting)\"}\n");

  std::vector<bool> seen;
  srv_->DiagFunc = [&seen](bool authorized) -> Result<std::string> {
    seen.push_back(authorized);
    return std::string("{\n  \"x\": 1\n}\n");
  };
  r = Do({.target = "/api/diag"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\n  \"x\": 1\n}\n");
  Do({.target = "/api/diag", .headers = {{"Authorization", Bearer()}}});
  Do({.target = "/api/diag", .headers = {{"Authorization", Bearer() + "x"}}});
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));

  srv_->DiagFunc = [](bool) -> Result<std::string> { return Fail(Error("no report")); };
  r = Do({.target = "/api/diag"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"no report\"}\n");
}

}  // namespace
}  // namespace tovra::dashboard
