#include "internal/budget/rules.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::budget {
namespace {

cloud::TovraEvent Ev(std::string action_type, std::map<std::string, std::string> labels = {}) {
  cloud::TovraEvent e;
  e.action_type = std::move(action_type);
  e.labels = std::move(labels);
  return e;
}

TEST(RulesTest, NamesClassesAndApproximations) {
  struct Row {
    Rule rule;
    std::string_view name;
    std::string_view cls;
    bool approximated;
  };
  const std::vector<Row> rows{
      {Rule::kDecisionBlock, "decision_block", "C0", false},
      {Rule::kVerdictType, "verdict_type", "C0", false},
      {Rule::kPipelineMarker, "pipeline_marker", "C0", false},
      {Rule::kLedgerRowLossClass, "ledger_row_loss_class", "C0", false},
      {Rule::kLedgerRowNotLossClass, "ledger_row_not_loss_class", "unclassified", true},
      {Rule::kSessionSpine, "session_spine", "C1", false},
      {Rule::kUnknownSessionEvent, "unknown_session_event", "unclassified", false},
      {Rule::kLlmExchange, "llm_exchange", "C2a", false},
      {Rule::kLlmHttpEnvelope, "llm_http_envelope", "C2a", true},
      {Rule::kIntentFrame, "intent_frame", "C2a", true},
      {Rule::kToolSideEffecting, "tool_side_effecting", "C2a", true},
      {Rule::kToolReadOnly, "tool_read_only", "C2b", true},
      {Rule::kOtelRecord, "otel_record", "C2b", true},
      {Rule::kFileRead, "file_read", "C5", true},
      {Rule::kFileMutation, "file_mutation", "C3", true},
      {Rule::kProcessExec, "process_exec", "C3", true},
      {Rule::kProcessFork, "process_fork", "C5", false},
      {Rule::kNetConnection, "net_connection", "C3", true},
      {Rule::kActivitySummary, "activity_summary", "C4", false},
      {Rule::kUnknownActionType, "unknown_action_type", "unclassified", false},
      {Rule::kRiskScored, "risk_scored", "C0", true},
  };
  ASSERT_EQ(rows.size(), kRuleCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(r.rule), i);
    EXPECT_EQ(String(r.rule), r.name);
    EXPECT_EQ(ClassName(ClassOf(r.rule)), r.cls) << r.name;
    EXPECT_EQ(!Approximation(r.rule).empty(), r.approximated) << r.name;
  }
  EXPECT_EQ(String(static_cast<Rule>(21)), "");
  EXPECT_EQ(ClassOf(static_cast<Rule>(200)), BudgetClass::kUnclassified);
  EXPECT_EQ(ClassName(static_cast<BudgetClass>(9)), "unclassified");
}

TEST(RulesTest, ActionTypeTable) {
  const std::map<std::string, Rule> table{
      {"DIVERGENCE_DETECTED", Rule::kVerdictType},   {"SCOPE_VIOLATION", Rule::kVerdictType},
      {"POLICY_FLAGGED", Rule::kVerdictType},        {"HTTP_REQUEST_BLOCKED", Rule::kVerdictType},
      {"BLOCKED", Rule::kVerdictType},               {"BUDGET_STATE", Rule::kVerdictType},
      {"EVENT_DROPPED", Rule::kLedgerRowNotLossClass}, {"SUBAGENT_SPAWN", Rule::kSessionSpine},
      {"LLM_HTTP_REQUEST", Rule::kLlmExchange},      {"LLM_HTTP_RESPONSE", Rule::kLlmExchange},
      {"LLM_USER_PROMPT", Rule::kLlmExchange},       {"LLM_ASSISTANT_TEXT", Rule::kLlmExchange},
      {"INTENT_FRAME", Rule::kIntentFrame},          {"MCP_TOOL_CALL", Rule::kToolSideEffecting},
      {"MCP_TOOL_RESULT", Rule::kToolSideEffecting}, {"TOOL_DECISION", Rule::kToolSideEffecting},
      {"TOOL_RESULT", Rule::kToolSideEffecting},     {"API_CALL", Rule::kOtelRecord},
      {"API_ERROR", Rule::kOtelRecord},              {"OTEL_EVENT", Rule::kOtelRecord},
      {"FILE_READ", Rule::kFileRead},                {"FILE_WRITE", Rule::kFileMutation},
      {"FILE_DELETE", Rule::kFileMutation},          {"FILE_RENAME", Rule::kFileMutation},
      {"PROCESS_EXEC", Rule::kProcessExec},          {"BASH_EXECUTION", Rule::kProcessExec},
      {"PROCESS_FORK", Rule::kProcessFork},          {"NET_CONNECT", Rule::kNetConnection},
      {"HTTP_REQUEST", Rule::kNetConnection},        {"LLM_CONNECTION", Rule::kNetConnection},
      {"BROWSER_CHAT_CONNECTION", Rule::kNetConnection}, {"FILE_ACTIVITY_SUMMARY", Rule::kActivitySummary},
      {"PROCESS_ACTIVITY_SUMMARY", Rule::kActivitySummary}, {"NET_ACTIVITY_SUMMARY", Rule::kActivitySummary},
      {"TOOL_ACTIVITY_SUMMARY", Rule::kActivitySummary}, {"OTEL_ACTIVITY_SUMMARY", Rule::kActivitySummary},
  };
  EXPECT_EQ(table.size(), 36u);
  for (const auto& [at, rule] : table) EXPECT_EQ(Classify(Ev(at)), rule) << at;
  // Exact and case-sensitive.
  EXPECT_EQ(Classify(Ev("file_read")), Rule::kUnknownActionType);
}

TEST(RulesTest, ClassificationCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    cloud::TovraEvent e;
    Rule want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, cloud::TovraEvent e, Rule want) {
    cases.push_back({std::move(name), std::move(e), want});
  };
  {
    auto e = Ev("FILE_READ");
    e.decision = "BLOCK";
    add("blocked file read", e, Rule::kDecisionBlock);
  }
  {
    auto e = Ev("DIVERGENCE_DETECTED");
    e.session_event = "whatever";
    add("divergence with session event", e, Rule::kVerdictType);
  }
  {
    auto e = Ev("DIVERGENCE_DETECTED");
    e.decision = "BLOCK";
    add("blocked divergence", e, Rule::kDecisionBlock);
  }
  for (double composite : {0.1, 0.0, -1.0, nan}) {
    auto e = Ev("FILE_READ");
    e.risk_score = cloud::RiskScore{.composite = composite};
    add("risk " + std::to_string(composite), e, composite > 0 ? Rule::kRiskScored : Rule::kFileRead);
  }
  add("read tool", [] { auto e = Ev("MCP_TOOL_CALL"); e.tool_name = "Read"; return e; }(), Rule::kToolReadOnly);
  add("read tool allowed",
      [] { auto e = Ev("TOOL_RESULT", {{"hook_decision", "allow"}}); e.tool_name = "Grep"; return e; }(),
      Rule::kToolReadOnly);
  add("read tool classification possible",
      [] { auto e = Ev("TOOL_RESULT", {{"classification_max", "possible"}}); e.tool_name = "LS"; return e; }(),
      Rule::kToolReadOnly);
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"hook_decision", "deny"},
           {"enforcement_action", ""},
           {"classification_max", "likely"},
           {"classification_max", "very_likely"},
           {"classification_mask_failed_closed", "true"}}) {
    auto e = Ev("MCP_TOOL_CALL", {{k, v}});
    e.tool_name = "Glob";
    add("read tool with " + k + "=" + v, e, Rule::kToolSideEffecting);
  }
  add("lower-case read", [] { auto e = Ev("MCP_TOOL_CALL"); e.tool_name = "read"; return e; }(),
      Rule::kToolSideEffecting);
  add("ledger loss", Ev("EVENT_DROPPED", {{"class", "loss"}}), Rule::kLedgerRowLossClass);
  add("ledger analysis", Ev("EVENT_DROPPED", {{"class", "analysis"}}), Rule::kLedgerRowNotLossClass);
  add("ledger none", Ev("EVENT_DROPPED"), Rule::kLedgerRowNotLossClass);
  for (std::string se : {"session_start", "session_end", "session_resume"}) {
    auto e = Ev("FILE_WRITE");
    e.session_event = se;
    add(se, e, Rule::kSessionSpine);
  }
  {
    auto e = Ev("FILE_WRITE");
    e.session_event = "session_pause";
    add("unknown session event", e, Rule::kUnknownSessionEvent);
  }
  add("pipeline alone", Ev("PIPELINE_"), Rule::kPipelineMarker);
  add("pipeline marker", Ev("PIPELINE_FLUSH"), Rule::kPipelineMarker);
  add("llm http other", Ev("LLM_HTTP_OPTIONS"), Rule::kLlmHttpEnvelope);
  add("llm http request", Ev("LLM_HTTP_REQUEST"), Rule::kLlmExchange);
  add("empty", Ev(""), Rule::kUnknownActionType);
  for (const Case& c : cases) EXPECT_EQ(Classify(c.e), c.want) << c.name;
}

}  // namespace
}  // namespace tovra::budget
