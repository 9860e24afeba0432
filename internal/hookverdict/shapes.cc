#include "internal/hookverdict/shapes.h"

#include <array>
#include <algorithm>

#include "internal/harness/registry.h"
#include "internal/hooklistener/validate.h"

namespace tovra::hookverdict {

bool EnforcingObjection(const hookwire::Verdict& v) {
  return v.mode == "enforce" && (v.decision == "deny" || v.decision == "ask");
}

int Severity(const hookwire::Verdict& v) {
  if (v.decision == "deny") return 2;
  if (v.decision == "ask") return 1;
  return 0;
}

hookwire::Verdict MergeVerdicts(const hookwire::Verdict& scope_v, const hookwire::Verdict& pack_v) {
  const bool oa = EnforcingObjection(scope_v);
  const bool ob = EnforcingObjection(pack_v);
  auto pack_with_signals = [&] {
    hookwire::Verdict v = pack_v;
    v.scope_signals = scope_v.scope_signals;
    return v;
  };
  if (oa != ob) return oa ? scope_v : pack_with_signals();
  if (Severity(pack_v) > Severity(scope_v)) return pack_with_signals();
  return scope_v;
}

hookwire::Verdict EnforcedAsk(std::vector<std::string> reasons, std::string message) {
  hookwire::Verdict v;
  v.version = 1;
  v.mode = "enforce";
  v.decision = "ask";
  v.reasons = std::move(reasons);
  v.message = std::move(message);
  return v;
}

hookwire::Verdict EnforcedDeny(std::vector<std::string> reasons, std::string message) {
  hookwire::Verdict v = EnforcedAsk(std::move(reasons), std::move(message));
  v.decision = "deny";
  return v;
}

InputFidelity CheckInputFidelity(std::string_view tool_input) {
  InputFidelity out;
  if (tool_input.empty()) return out;
  auto doc = json::ParseOwned(std::string(tool_input));
  if (!doc) {
    out.cut = true;
    out.why = "tool_input_unparsed";
    return out;
  }
  const json::Value root = doc->Root();
  if (root.IsNull()) return out;
  if (!root.IsObject()) {
    out.cut = true;
    out.why = "tool_input_unparsed";
    return out;
  }
  for (const json::Member& m : root.Members()) {
    if (m.value.IsString() && m.value.String().ends_with(kTruncationMarker)) {
      out.cut = true;
      out.why = "value_cut";
      break;
    }
  }
  out.object = std::move(*doc);
  return out;
}

bool IsNarrativeTool(std::string_view tool_name) { return hooklistener::IsNarrativeToolName(tool_name); }

std::string_view AdapterPlatform(const hookwire::Event& evt) {
  return evt.platform_source.empty() ? std::string_view(evt.platform) : std::string_view(evt.declared_platform);
}

std::string KnownPlatform(std::string_view platform) {
  if (platform.empty()) return "unknown";
  if (platform == "unknown") return "unknown";
  const harness::Harness* h = harness::ByPlatform(platform);
  if (h == nullptr || h->IsHost()) return "unknown";
  return std::string(platform);
}

bool CannotAskPlatform(std::string_view platform) {
  static constexpr std::array<std::string_view, 22> kCannotAsk = {
      "cursor",      "copilot-cli",  "qwen-code", "codebuddy",    "grok-build", "factory-droid",
      "trae",        "kimi-code",    "grok-cli",  "codewhale",    "hermes-agent", "openhands",
      "letta-code",  "kiro",         "augment",   "ibm-bob",      "qoder",      "devin",
      "mistral-vibe", "antigravity", "gemini-cli", "tabnine"};
  return std::find(kCannotAsk.begin(), kCannotAsk.end(), platform) != kCannotAsk.end();
}

bool HookCannotAsk(const hookwire::Event& evt) {
  const std::string_view p = AdapterPlatform(evt);
  return p == "codex" || CannotAskPlatform(p);
}

ActionDecision HookDecision(std::string_view action) {
  if (action == "allow" || action == "flag") return {"allow", true};
  if (action == "block") return {"deny", true};
  if (action == "require_approval") return {"ask", true};
  return {"allow", false};
}

std::string PackMessage(std::string_view tool, std::string_view decision, const cloud::EnforcementResult& res) {
  const std::string ref = !res.rule_id.empty() ? "rule " + res.rule_id : "policy " + res.policy_name;
  std::string out;
  if (decision == "ask") {
    out = "this action (" + std::string(tool) + ") requires your approval under your organization's security policy (" +
          ref + ").";
  } else if (decision == "deny") {
    out = "this action (" + std::string(tool) + ") was blocked by your organization's security policy (" + ref +
          "). Nothing was executed. Your security team can grant an exemption.";
  } else {
    out = std::string(tool) + " matched your organization's security policy (" + ref + ")";
  }
  if (res.inherited) {
    std::string_view origin = res.origin;
    if (origin.starts_with("partner:")) origin.remove_prefix(8);
    out += "; set by your managed-service provider (" + std::string(origin) + "); your administrators cannot change it";
  }
  return out;
}

std::string CannotAskMessage(std::string_view tool, const cloud::EnforcementResult& res) {
  return PackMessage(tool, "ask", res) + " " + std::string(kCannotAskTail);
}

std::string UnavailableMessage(std::string_view cause) {
  return "Tovra approval unavailable: " + std::string(cause) + ". Your organization requires approval for this action.";
}

}  // namespace tovra::hookverdict
