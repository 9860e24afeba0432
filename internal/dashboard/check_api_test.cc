#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/dashboard/server_test_support.h"
#include "internal/json/document.h"

namespace tovra::dashboard {
namespace {

using testing::Call;
using testing::ServerFixture;

class CheckRoute : public ServerFixture {
 protected:
  // An engine whose tools score exactly their pattern's base (no built-in
  // rules, and a flag threshold no score reaches, so no behaviour boost).
  void MakeWithDeny(std::optional<int> deny) {
    ServerOptions o;
    intercept::RiskConfig rc;
    rc.flag = 1000;
    rc.deny = deny;
    rc.disable_builtins = true;
    for (int score : {85, 84, 50, 49}) rc.patterns.push_back({"score" + std::to_string(score), score});
    o.policy.risk = rc;
    o.audit_broadcast = [this](std::string m) {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(m));
    };
    Make(std::move(o));
  }
  RecordedResponse Check(std::string body, std::string method = "POST") {
    return Do({.method = method,
               .target = "/api/check",
               .headers = {{"Authorization", Bearer()}},
               .body = std::move(body),
               .has_body = true});
  }
  std::vector<audit::Entry> Rows() {
    auto rows = audit::GetAll(*srv_->AuditDB());
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<audit::Entry>{};
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST_F(CheckRoute, TheDenyThresholdRefusesItsOwnScoreAndRecordsTheRefusal) {
  struct Case {
    std::string name;
    std::optional<int> deny;
    std::string tool;
    bool allowed;
    int score;
  };
  const Case cases[] = {
      {"the default threshold refuses 85", std::nullopt, "score85", false, 85},
      {"the default threshold allows 84", std::nullopt, "score84", true, 84},
      {"a policy deny of 50 refuses 50", 50, "score50", false, 50},
      {"a policy deny of 50 allows 49", 50, "score49", true, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeWithDeny(c.deny);
    const std::size_t rows_before = Rows().size();
    const std::size_t sent_before = Sent().size();
    const RecordedResponse r = Check("{\"tool\":\"" + c.tool + "\"}");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto doc = json::Parse(r.body);
    ASSERT_TRUE(doc) << r.body;
    const json::Value root = doc->Root();
    EXPECT_EQ(root.Find("allowed")->Bool(), c.allowed);
    EXPECT_EQ(root.Find("risk_score")->NumberText(), std::to_string(c.score));
    const std::string level(root.Find("risk_level")->String());
    EXPECT_FALSE(level.empty());
    EXPECT_EQ(root.Find("reason").has_value(), !c.allowed) << r.body;
    const std::vector<audit::Entry> rows = Rows();
    const std::vector<std::string> sent = Sent();
    if (c.allowed) {
      EXPECT_EQ(rows.size(), rows_before);
      EXPECT_EQ(sent.size(), sent_before);
      continue;
    }
    EXPECT_THAT(std::string(root.Find("reason")->String()), ::testing::HasSubstr("matches pattern"));
    ASSERT_EQ(rows.size(), rows_before + 1);
    const audit::Entry& row = rows.back();
    EXPECT_EQ(row.server_name, "check-api");
    EXPECT_EQ(row.direction, "request");
    EXPECT_EQ(row.method, "tools/call");
    EXPECT_EQ(row.tool_name, c.tool);
    EXPECT_EQ(row.arguments_json, std::nullopt);
    EXPECT_EQ(row.verdict, "deny");
    EXPECT_EQ(row.risk_score, c.score);
    EXPECT_EQ(row.risk_level, level);
    EXPECT_THAT(row.timestamp, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
    ASSERT_EQ(row.nonce.size(), 36u);
    EXPECT_EQ(row.nonce[14], '4');
    // The live-stream message carries the row as built: no id, no signature.
    ASSERT_EQ(sent.size(), sent_before + 1);
    auto msg = json::Parse(sent.back());
    ASSERT_TRUE(msg) << sent.back();
    EXPECT_EQ(msg->Root().Find("type")->String(), "new_entries");
    const json::Value entry = msg->Root().Find("entries")->Elements()[0];
    EXPECT_EQ(entry.Find("ID")->NumberText(), "0");
    EXPECT_EQ(entry.Find("Signature")->String(), "");
    EXPECT_EQ(entry.Find("ToolName")->String(), c.tool);
    EXPECT_EQ(entry.Find("Nonce")->String(), row.nonce);
    EXPECT_TRUE(entry.Find("ArgumentsJSON")->IsNull());
    EXPECT_TRUE(entry.Find("ProcessPID")->IsNull());
    // The id span is read right after queueing, so it may not count the row yet.
    EXPECT_TRUE(msg->Root().Find("total")->Int64());
  }
}

TEST_F(CheckRoute, ArgumentsAreRecordedWithTheirKeysSorted) {
  MakeWithDeny(std::nullopt);
  const RecordedResponse r =
      Check(R"({"tool":"score85","arguments":{"b":1.0,"a":{"d":"<x>","c":[2,1]}},"extra":true} trailing bytes)");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<audit::Entry> rows = Rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().arguments_json, R"({"a":{"c":[2,1],"d":"\u003cx\u003e"},"b":1})");
}

TEST_F(CheckRoute, BadRequestsAreRefusedBeforeScoring) {
  MakeWithDeny(std::nullopt);
  struct Case {
    std::string name, method, body;
    int status;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"not POST", "GET", "", 405, "use POST"},
      {"empty tool", "POST", R"({"tool":""})", 400, "tool is required"},
      {"missing tool", "POST", R"({"arguments":{}})", 400, "tool is required"},
      {"empty body", "POST", "", 400, "invalid JSON: "},
      {"not JSON", "POST", "tool=x", 400, "invalid JSON: "},
      {"arguments not an object", "POST", R"({"tool":"score85","arguments":[1]})", 400, "invalid JSON: "},
      {"body over 1 MiB", "POST", R"({"tool":"score85","arguments":{"x":")" + std::string(1 << 20, 'a') + "\"}}",
       400, "invalid JSON: "},
  };
  for (const Case& c : cases) {
    const RecordedResponse r = Check(c.body, c.method);
    EXPECT_EQ(r.status, c.status) << c.name;
    auto doc = json::Parse(r.body);
    ASSERT_TRUE(doc) << c.name << ": " << r.body;
    EXPECT_THAT(std::string(doc->Root().Find("error")->String()), ::testing::StartsWith(c.error_prefix)) << c.name;
  }
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace tovra::dashboard
