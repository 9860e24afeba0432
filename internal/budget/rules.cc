#include "internal/budget/rules.h"

#include <array>
#include <string_view>

namespace tovra::budget {
namespace {

struct RuleInfo {
  std::string_view name;
  BudgetClass cls;
  std::string_view approximation;
};

constexpr std::array<RuleInfo, kRuleCount> kRules{{
    {"decision_block", BudgetClass::kC0, ""},
    {"verdict_type", BudgetClass::kC0, ""},
    {"pipeline_marker", BudgetClass::kC0, ""},
    {"ledger_row_loss_class", BudgetClass::kC0, ""},
    {"ledger_row_not_loss_class", BudgetClass::kUnclassified,
     "drop ledger rows of other classes would be split by class once the ledger carries it"},
    {"session_spine", BudgetClass::kC1, ""},
    {"unknown_session_event", BudgetClass::kUnclassified, ""},
    {"llm_exchange", BudgetClass::kC2a, ""},
    {"llm_http_envelope", BudgetClass::kC2a,
     "other LLM HTTP rows are kept with the exchange; some are envelopes a budget could thin"},
    {"intent_frame", BudgetClass::kC2a,
     "intent frames are kept whole; a finer design would separate frames that carry a verdict"},
    {"tool_side_effecting", BudgetClass::kC2a,
     "every tool row that is not provably read-only counts as side-effecting"},
    {"tool_read_only", BudgetClass::kC2b,
     "read-only is judged by tool name and verdict labels; the path's sensitivity is not known here"},
    {"otel_record", BudgetClass::kC2b,
     "raw telemetry rows are one class; their content's weight is not known when queued"},
    {"file_read", BudgetClass::kC5,
     "reads of sensitive paths would be C3; sensitivity is not known when queued"},
    {"file_mutation", BudgetClass::kC3,
     "every mutation counts as first-seen; first-seen state is not known when queued"},
    {"process_exec", BudgetClass::kC3,
     "every start counts as first-seen; first-seen state is not known when queued"},
    {"process_fork", BudgetClass::kC5, ""},
    {"net_connection", BudgetClass::kC3,
     "every connection counts as first-seen; first-seen state is not known when queued"},
    {"activity_summary", BudgetClass::kC4, ""},
    {"unknown_action_type", BudgetClass::kUnclassified, ""},
    {"risk_scored", BudgetClass::kC0,
     "any positive risk score counts as alertable; the organisation's alert threshold is not known here"},
}};

struct ActionRow {
  std::string_view action_type;
  Rule rule;
};

// Exact, case-sensitive. EVENT_DROPPED and the tool rows are split further
// by Classify.
constexpr std::array<ActionRow, 36> kActionTypes{{
    {"DIVERGENCE_DETECTED", Rule::kVerdictType},
    {"SCOPE_VIOLATION", Rule::kVerdictType},
    {"POLICY_FLAGGED", Rule::kVerdictType},
    {"HTTP_REQUEST_BLOCKED", Rule::kVerdictType},
    {"BLOCKED", Rule::kVerdictType},
    {"BUDGET_STATE", Rule::kVerdictType},
    {"EVENT_DROPPED", Rule::kLedgerRowLossClass},
    {"SUBAGENT_SPAWN", Rule::kSessionSpine},
    {"LLM_HTTP_REQUEST", Rule::kLlmExchange},
    {"LLM_HTTP_RESPONSE", Rule::kLlmExchange},
    {"LLM_USER_PROMPT", Rule::kLlmExchange},
    {"LLM_ASSISTANT_TEXT", Rule::kLlmExchange},
    {"INTENT_FRAME", Rule::kIntentFrame},
    {"MCP_TOOL_CALL", Rule::kToolSideEffecting},
    {"MCP_TOOL_RESULT", Rule::kToolSideEffecting},
    {"TOOL_DECISION", Rule::kToolSideEffecting},
    {"TOOL_RESULT", Rule::kToolSideEffecting},
    {"API_CALL", Rule::kOtelRecord},
    {"API_ERROR", Rule::kOtelRecord},
    {"OTEL_EVENT", Rule::kOtelRecord},
    {"FILE_READ", Rule::kFileRead},
    {"FILE_WRITE", Rule::kFileMutation},
    {"FILE_DELETE", Rule::kFileMutation},
    {"FILE_RENAME", Rule::kFileMutation},
    {"PROCESS_EXEC", Rule::kProcessExec},
    {"BASH_EXECUTION", Rule::kProcessExec},
    {"PROCESS_FORK", Rule::kProcessFork},
    {"NET_CONNECT", Rule::kNetConnection},
    {"HTTP_REQUEST", Rule::kNetConnection},
    {"LLM_CONNECTION", Rule::kNetConnection},
    {"BROWSER_CHAT_CONNECTION", Rule::kNetConnection},
    {"FILE_ACTIVITY_SUMMARY", Rule::kActivitySummary},
    {"PROCESS_ACTIVITY_SUMMARY", Rule::kActivitySummary},
    {"NET_ACTIVITY_SUMMARY", Rule::kActivitySummary},
    {"TOOL_ACTIVITY_SUMMARY", Rule::kActivitySummary},
    {"OTEL_ACTIVITY_SUMMARY", Rule::kActivitySummary},
}};

constexpr std::array<std::string_view, 4> kReadOnlyTools{"Read", "Grep", "Glob", "LS"};

// Keys are passed as std::string so that a lookup allocates nothing.
const std::string* Label(const cloud::TovraEvent& e, const std::string& key) {
  auto it = e.labels.find(key);
  return it == e.labels.end() ? nullptr : &it->second;
}

bool ReadOnlyWithoutVerdict(const cloud::TovraEvent& e) {
  static const std::string kEnforcementAction = "enforcement_action";
  static const std::string kHookDecision = "hook_decision";
  static const std::string kClassificationMax = "classification_max";
  static const std::string kMaskFailedClosed = "classification_mask_failed_closed";
  bool read_only = false;
  for (std::string_view t : kReadOnlyTools) read_only = read_only || e.tool_name == t;
  if (!read_only) return false;
  if (Label(e, kEnforcementAction) != nullptr) return false;
  if (const std::string* d = Label(e, kHookDecision); d != nullptr && *d != "allow") return false;
  if (const std::string* m = Label(e, kClassificationMax);
      m != nullptr && (*m == "likely" || *m == "very_likely")) {
    return false;
  }
  return Label(e, kMaskFailedClosed) == nullptr;
}

}  // namespace

std::string_view ClassName(BudgetClass c) {
  static constexpr std::array<std::string_view, kClassCount> kNames{"C0", "C1", "C2a", "C2b",
                                                                   "C3", "C4", "C5", "unclassified"};
  const auto i = static_cast<std::size_t>(c);
  return i < kNames.size() ? kNames[i] : kNames[kClassCount - 1];
}

std::string_view String(Rule r) {
  const auto i = static_cast<std::size_t>(r);
  return i < kRules.size() ? kRules[i].name : std::string_view{};
}

std::string_view Approximation(Rule r) {
  const auto i = static_cast<std::size_t>(r);
  return i < kRules.size() ? kRules[i].approximation : std::string_view{};
}

BudgetClass ClassOf(Rule r) {
  const auto i = static_cast<std::size_t>(r);
  return i < kRules.size() ? kRules[i].cls : BudgetClass::kUnclassified;
}

Rule Classify(const cloud::TovraEvent& e) {
  if (cloud::Alertable(e)) {
    if (e.decision == "BLOCK") return Rule::kDecisionBlock;
    if (e.action_type == "DIVERGENCE_DETECTED") return Rule::kVerdictType;
    return Rule::kRiskScored;
  }
  if (!e.session_event.empty()) {
    if (e.session_event == "session_start" || e.session_event == "session_end" ||
        e.session_event == "session_resume") {
      return Rule::kSessionSpine;
    }
    return Rule::kUnknownSessionEvent;
  }
  for (const ActionRow& row : kActionTypes) {
    if (e.action_type != row.action_type) continue;
    if (row.rule == Rule::kLedgerRowLossClass) {
      static const std::string kClassLabel = "class";
      const std::string* c = Label(e, kClassLabel);
      return c != nullptr && *c == "loss" ? Rule::kLedgerRowLossClass : Rule::kLedgerRowNotLossClass;
    }
    if (row.rule == Rule::kToolSideEffecting) {
      return ReadOnlyWithoutVerdict(e) ? Rule::kToolReadOnly : Rule::kToolSideEffecting;
    }
    return row.rule;
  }
  if (e.action_type.starts_with("PIPELINE_")) return Rule::kPipelineMarker;
  if (e.action_type.starts_with("LLM_HTTP_")) return Rule::kLlmHttpEnvelope;
  return Rule::kUnknownActionType;
}

}  // namespace tovra::budget
