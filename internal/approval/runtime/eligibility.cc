#include "internal/approval/runtime/eligibility.h"

#include <algorithm>

namespace tovra::approval::runtime {

bool CanHold(const hookwire::Event& evt) {
  return evt.phase != "post" && (evt.platform == "claude-code" || evt.platform == "codex");
}

std::string HumanReachable(const EligibilityFacts& f) {
  if (!f.deliverable_helper || !f.deliverable_helper(f.console_user, f.os_session)) return "no_deliverable_helper";
  if (!f.active_unlocked || !f.active_unlocked(f.os_session)) return "session_not_active_unlocked";
  return {};
}

Eligibility HoldEligible(const EligibilityFacts& f, const hookwire::Event& evt) {
  if (!f.signed_rows) return {0, "no_record_signer"};
  if (evt.hold_budget_ms <= 0) return {0, "no_hold_budget"};
  if (!CanHold(evt)) return {0, "app_cannot_hold"};
  if (evt.tool_use_id.empty()) return {0, "no_tool_use_id"};
  if (!f.identified) return {0, "peer_unidentified"};
  if (f.codex_gate) {
    if (std::string cause = f.codex_gate(); !cause.empty()) return {0, std::move(cause)};
  }
  if (std::string cause = HumanReachable(f); !cause.empty()) return {0, std::move(cause)};
  if (f.breaker_tripped && f.breaker_tripped(f.console_user, evt.platform)) return {0, "breaker_tripped"};
  if (f.held_count && f.held_count(f.os_session) >= kSessionHeldCap) return {0, "session_held_cap"};
  const std::int64_t window = std::min(evt.hold_budget_ms - 1000, f.hold_seconds * 1000);
  if (window <= 0) return {0, "budget_leaves_no_window"};
  return {window, ""};
}

}  // namespace tovra::approval::runtime
