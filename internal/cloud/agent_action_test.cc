#include "internal/cloud/agent_action.h"

#include <gtest/gtest.h>

namespace tovra::cloud {
namespace {

TEST(ToAgentAction, LabelsCarryWhatTheActionLacksAndFieldsWin) {
  struct Case {
    std::string name;
    TovraEvent event;
    std::string want_labels;
  };
  TovraEvent bare;
  TovraEvent run_label;
  run_label.labels = {{"Run-ID", "r-label"}, {"run_id", "r-exact"}, {"k", "v"}};
  TovraEvent machine;
  machine.machine_id = "m-field";
  machine.labels = {{"machine_id", "m-label"}, {"MachineId", "variant"}};
  TovraEvent fields;
  fields.source = "es";
  fields.signing_id = "com.x";
  fields.team_id = "T1";
  fields.parent_pid = 7;
  fields.origin = "o";
  fields.workload_id = "w";
  fields.run_id = "r";
  fields.labels = {{"source", "label-source"}, {"origin", "label-origin"}, {"x", "<&>"}};
  const std::vector<Case> cases{
      {"bare", bare, ""},
      {"run label", run_label, R"({"k":"v"})"},
      {"machine", machine, R"({"machine_id":"m-field"})"},
      {"fields", fields,
       R"({"origin":"o","parent_pid":"7","run_id":"r","signing_id":"com.x","source":"label-source",)"
       R"("team_id":"T1","workload_id":"w","x":"\u003c\u0026\u003e"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToAgentAction(c.event).labels, c.want_labels) << c.name;
}

TEST(ToAgentAction, CopiesTheSharedFields) {
  TovraEvent e;
  e.event_id = "id";
  e.org_id = "org";
  e.parent_session_id = "ps";
  e.arguments = "{}";
  e.schema_version = 2;
  e.risk_score = RiskScore{.composite = 0.5};
  e.payload_s3_pointer = "p";
  const AgentAction a = ToAgentAction(e);
  EXPECT_EQ(a.id, "id");
  EXPECT_EQ(a.org_id, "org");
  EXPECT_EQ(a.parent_session_id, "ps");
  EXPECT_EQ(a.arguments, "{}");
  EXPECT_EQ(a.schema_version, 2);
  EXPECT_EQ(a.risk_score, e.risk_score);
  EXPECT_EQ(a.payload_s3_pointer, "p");
  EXPECT_TRUE(a.framework.empty());
  EXPECT_EQ(a.latency_us, 0);
}

TEST(ToTovraEvent, FromTheProxyWithTheScoresRules) {
  AgentAction a;
  a.id = "id";
  a.parent_session_id = "ps";
  a.labels = R"({"k":"v"})";
  a.payload_s3_pointer = "p";
  a.schema_version = 9;
  a.triggered_rules = {"own"};
  TovraEvent e = ToTovraEvent(a);
  EXPECT_EQ(e.schema_version, 2);
  EXPECT_EQ(e.source, "proxy");
  EXPECT_EQ(e.event_id, "id");
  EXPECT_TRUE(e.parent_session_id.empty());
  EXPECT_TRUE(e.labels.empty());
  EXPECT_TRUE(e.payload_s3_pointer.empty());
  EXPECT_EQ(e.triggered_rules, std::vector<std::string>{"own"});

  a.risk_score = RiskScore{};
  EXPECT_TRUE(ToTovraEvent(a).triggered_rules.empty());
  a.risk_score->triggered_rules = {"scored"};
  EXPECT_EQ(ToTovraEvent(a).triggered_rules, std::vector<std::string>{"scored"});
}

}  // namespace
}  // namespace tovra::cloud
