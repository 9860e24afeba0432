// Budget rules and classes: which budget treatment an outbound cloud event
// falls under. Classification is a pure function of the event (no state, no
// lock, no failure); the meter (meter.h) charges by the rule's class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/cloud/event.h"

namespace tovra::budget {

// Budget classes. Only C2b, C3 and C4 may ever be shed by a budget; the others
// are metered only.
enum class BudgetClass : std::uint8_t {
  kC0 = 0,            // verdicts and evidence
  kC1 = 1,            // the session spine
  kC2a = 2,           // the LLM exchange and side-effecting tool calls
  kC2b = 3,           // read-only tool calls without a verdict, raw telemetry rows
  kC3 = 4,            // first-seen facts: file mutations, process starts, connections
  kC4 = 5,            // activity summaries
  kC5 = 6,            // plain file reads and process forks
  kUnclassified = 7,  // what no rule knows
};
inline constexpr std::size_t kClassCount = 8;

// "C0", "C1", "C2a", "C2b", "C3", "C4", "C5", "unclassified"; values above 7
// are "unclassified".
std::string_view ClassName(BudgetClass c);

enum class Rule : std::uint8_t {
  kDecisionBlock = 0,
  kVerdictType = 1,
  kPipelineMarker = 2,
  kLedgerRowLossClass = 3,
  kLedgerRowNotLossClass = 4,
  kSessionSpine = 5,
  kUnknownSessionEvent = 6,
  kLlmExchange = 7,
  kLlmHttpEnvelope = 8,
  kIntentFrame = 9,
  kToolSideEffecting = 10,
  kToolReadOnly = 11,
  kOtelRecord = 12,
  kFileRead = 13,
  kFileMutation = 14,
  kProcessExec = 15,
  kProcessFork = 16,
  kNetConnection = 17,
  kActivitySummary = 18,
  kUnknownActionType = 19,
  kRiskScored = 20,
};
inline constexpr std::size_t kRuleCount = 21;

// The rule's name ("decision_block" ...); empty for values above 20.
std::string_view String(Rule r);
// Why the rule is an approximation of the finer design; empty for exact rules
// and values above 20. Never published: only whether it is empty.
std::string_view Approximation(Rule r);
// The rule's class; kUnclassified for values above 20.
BudgetClass ClassOf(Rule r);

// The rule of an event, decided in this order: alertable events (decision
// "BLOCK", "DIVERGENCE_DETECTED", positive composite risk), session events,
// the exact action-type table, then the "PIPELINE_" and "LLM_HTTP_" prefixes.
Rule Classify(const cloud::TovraEvent& e);

}  // namespace tovra::budget
