// The small predicates and texts every verdict maker of the hook lane
// shares: binding objections and their severity, the merge of the scope and
// pack verdicts, the input-fidelity check, the platform the hook program
// declared, the agents that cannot ask, and the policy sentences.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/cloud/enforcement_result.h"
#include "internal/json/document.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hookverdict {

// The 20-byte marker the hook program puts where it cut a tool-input value.
inline constexpr std::string_view kTruncationMarker = "\u2026[tovra:truncated]";

// Mode exactly "enforce" and decision exactly "deny" or "ask".
bool EnforcingObjection(const hookwire::Verdict& v);
// 2 for "deny", 1 for "ask", 0 otherwise.
int Severity(const hookwire::Verdict& v);
// The binding verdict wins; between equals the more severe pack verdict, a
// tie going to the scope verdict. The scope verdict's signals always
// survive.
hookwire::Verdict MergeVerdicts(const hookwire::Verdict& scope_v, const hookwire::Verdict& pack_v);

hookwire::Verdict EnforcedAsk(std::vector<std::string> reasons, std::string message);
hookwire::Verdict EnforcedDeny(std::vector<std::string> reasons, std::string message);

// The verdict pipeline's tool-input check.
struct InputFidelity {
  // The top-level object; empty for an empty input or JSON null.
  std::optional<json::Document> object;
  bool cut = false;
  // "tool_input_unparsed" or "value_cut" when cut.
  std::string why;
};
InputFidelity CheckInputFidelity(std::string_view tool_input);

// The narrative names never get a verdict of their own.
bool IsNarrativeTool(std::string_view tool_name);
// The platform the hook program itself declared.
std::string_view AdapterPlatform(const hookwire::Event& evt);
// The platform the legacy evaluator is asked with: a plain agent's row key,
// "unknown" otherwise.
std::string KnownPlatform(std::string_view platform);
// Codex and the agents whose hooks cannot show an ask.
bool CannotAskPlatform(std::string_view platform);
bool HookCannotAsk(const hookwire::Event& evt);

// The hook decision of a policy action and whether the action is known.
struct ActionDecision {
  std::string_view decision;
  bool recognised = false;
};
ActionDecision HookDecision(std::string_view action);

// The policy sentence naming the matched rule.
std::string PackMessage(std::string_view tool, std::string_view decision, const cloud::EnforcementResult& res);

// The approval refusals' texts.
inline constexpr std::string_view kCannotAskTail =
    "Nothing was executed; this action needs approval and this agent cannot ask \u2014 approve in Tovra and retry.";
std::string CannotAskMessage(std::string_view tool, const cloud::EnforcementResult& res);
std::string UnavailableMessage(std::string_view cause);

}  // namespace tovra::hookverdict
