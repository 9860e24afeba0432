#include "internal/onboard/result.h"

#include "internal/platform/build.h"

namespace tovra::onboard {

bool OTelLaneSupported() { return !platform::build().is_windows; }

bool LaneCoverage::Covers(const LaneCoverage& expected) const {
  if (expected.intent && !intent) return false;
  if (expected.hook && (!hook || !hook_events_missing.empty() || !hook_inert.empty() || !hook_unknown.empty())) {
    return false;
  }
  if (expected.hook_enforceable && !hook_enforceable) return false;
  if (expected.hook_verdict && !hook_verdict) return false;
  if (expected.trust && !trust) return false;
  return true;
}

const std::vector<HookRegistration>& ClaudeHookRegistrations() {
  static const std::vector<HookRegistration> regs = {
      {"PreToolUse", kClaudeToolMatcher},
      {"PostToolUse", kClaudeToolMatcher},
      {"PostToolUseFailure", kClaudeToolMatcher},
      {"UserPromptSubmit", ""},
      {"SubagentStart", ""},
      {"SubagentStop", ""},
      {"Stop", ""},
      {"SessionStart", ""},
  };
  return regs;
}

const std::vector<HookRegistration>& CodexHookRegistrations() {
  static const std::vector<HookRegistration> regs = {
      {"PreToolUse", ""},       {"PostToolUse", ""},   {"UserPromptSubmit", ""}, {"SessionStart", ""},
      {"SubagentStart", ""},    {"SubagentStop", ""},   {"Stop", ""},
  };
  return regs;
}

namespace {
std::vector<std::string> Names(const std::vector<HookRegistration>& regs) {
  std::vector<std::string> out;
  out.reserve(regs.size());
  for (const auto& [event, matcher] : regs) out.emplace_back(event);
  return out;
}
}  // namespace

std::vector<std::string> AllClaudeHookEventNames() { return Names(ClaudeHookRegistrations()); }
std::vector<std::string> AllCodexHookEventNames() { return Names(CodexHookRegistrations()); }

namespace {
std::map<std::string, LaneCoverage, std::less<>>& ExpectedLanesRows() {
  static std::map<std::string, LaneCoverage, std::less<>> rows = [] {
    std::map<std::string, LaneCoverage, std::less<>> m;
    m["claude-code"] = LaneCoverage{.intent = true, .hook = true, .trust = true, .hook_enforceable = true};
    m["codex"] = LaneCoverage{.intent = true, .hook = true};
    m["gemini-cli"] = LaneCoverage{.intent = true};
    m["cursor"] = LaneCoverage{.hook = true, .hook_enforceable = true};
    if (!OTelLaneSupported()) {
      for (auto& [key, lanes] : m) lanes.intent = false;
    }
    return m;
  }();
  return rows;
}
}  // namespace

const std::map<std::string, LaneCoverage, std::less<>>& ExpectedLanes() { return ExpectedLanesRows(); }

void SetExpectedLanes(std::string_view harness, const LaneCoverage& lanes) {
  ExpectedLanesRows().insert_or_assign(std::string(harness), lanes);
}

}  // namespace tovra::onboard
