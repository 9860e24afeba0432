#include "internal/hookverdict/approval_step.h"

#include <fmt/format.h>

#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hookverdict/shapes.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::hookverdict {
namespace {

using hooklistener::PackFinding;
using hookwire::Event;
using hookwire::Verdict;

const drops::Reason& ApprovalQueueFull() {
  static const drops::Reason r = drops::Loss("hook_approval_queue", "approval_queue_full");
  return r;
}

struct CauseText {
  std::string_view cause, text;
};
constexpr CauseText kCauseTexts[] = {
    {"", "the approval broker could not issue a hold"},
    {"no_hold_budget",
     "this hook did not advertise a hold budget (that needs a current tovra-hook, run from an admin-managed entry "
     "with --hold-budget and a timeout that covers it)"},
    {"no_tool_use_id", "the call carries no tool_use_id"},
    {"app_cannot_hold", "this agent cannot hold for an approval"},
    {"breaker_tripped", "the approval circuit breaker is tripped for this agent"},
    {"no_record_signer", "this machine has no record signer for approvals"},
    {"session_held_cap", "too many approvals are already held for this session"},
    {"peer_unidentified", "the hook's peer could not be identified"},
    {"no_deliverable_helper", "no Tovra helper can deliver notifications in this session"},
    {"budget_leaves_no_window", "the hold budget leaves no approval window"},
    {"session_not_active_unlocked", "this session is not active and unlocked"},
};

constexpr std::string_view kNoHoldIssued = "the approval broker could not issue a hold";

bool StepApplies(const PackFinding* f, const Verdict& pack_v) {
  return f != nullptr && f->res.action == "require_approval" && pack_v.mode == "enforce" && pack_v.decision == "ask";
}

Verdict ApprovalVerdict(std::string message) { return EnforcedDeny({"policy_pack"}, std::move(message)); }

Verdict CannotAskVerdict(PackFinding& f, const Event& evt) {
  f.approval = "cannot_ask";
  hooklog::Throttled("approval: {} \u2014 {} cannot ask; refusing rule {} ({})", "cannot_ask",
                     hooklog::LogSafe(AdapterPlatform(evt)), f.res.rule_id, kCannotAskTail);
  return ApprovalVerdict(CannotAskMessage(evt.tool_name, f.res));
}

Verdict UnavailableVerdict(PackFinding& f, std::string_view cause, const Event& evt) {
  f.approval = "approval_unavailable";
  hooklog::Throttled("approval: {} \u2014 refusing rule {} on {}: {}", "approval_unavailable", f.res.rule_id,
                     hooklog::LogSafe(AdapterPlatform(evt)), cause);
  return ApprovalVerdict(UnavailableMessage(cause));
}

Verdict DegradedNativeAsk(NativeAskCounter& n, const PackFinding& f, const Event& evt, const Verdict& pack_v) {
  const std::uint64_t count = n.fetch_add(1) + 1;
  log::Warn(
      "approval: {} \u2014 compat_native_ask answered the native ask for rule {} (platform={} hook_version={} "
      "hold_budget_ms={}) [{} so far]",
      "approval_degraded_native_ask", f.res.rule_id, hooklog::LogSafe(AdapterPlatform(evt)),
      textfmt::QuoteText(evt.version), evt.hold_budget_ms, count);
  return pack_v;
}

std::string ErrText(const std::optional<Error>& err) { return err ? fmt::format("{}", *err) : std::string("<nil>"); }

}  // namespace

std::string ApprovalToolInputCapCause(std::string_view tool_input) {
  Result<std::string> enc = json::Compact(tool_input.empty() ? std::string_view("null") : tool_input);
  if (enc && static_cast<std::int64_t>(enc->size()) <= kApprovalToolInputLimit) return {};
  const std::size_t n = enc ? enc->size() : tool_input.size();
  return fmt::format("the call's tool input is too large for an approval ({} bytes encoded, limit {})", n,
                     kApprovalToolInputLimit);
}

std::string ApprovalUnavailableCause(std::string_view cause) {
  for (const CauseText& c : kCauseTexts) {
    if (c.cause == cause) return std::string(c.text);
  }
  return "hold refused (" + std::string(cause) + ")";
}

bool ApprovalCanHold(std::string_view platform, std::string_view event) {
  return event == "PreToolUse" && (platform == "claude-code" || platform == "codex");
}

std::string HeldMessage(std::string_view tool, const cloud::EnforcementResult& res) {
  return PackMessage(tool, "ask", res) +
         " Nothing was executed. An approval request was sent to Tovra on this computer.";
}

std::string RetryMessage(std::string_view tool, const cloud::EnforcementResult& res) {
  return PackMessage(tool, "ask", res) +
         " Nothing was executed. An approval request was sent to Tovra on this computer; if it is allowed there, "
         "retry this exact action (the approval is good for one use).";
}

Verdict ApprovalPackStep(ApprovalRuntimeView& rt, NativeAskCounter& native_asks, PackFinding* finding,
                         const Event& evt, const Verdict& scope_v, const Verdict& pack_v) {
  if ((evt.platform == "codex" || AdapterPlatform(evt) == "codex") && evt.tool_name == "agent:Lifecycle:SessionStart") {
    rt.InvalidateCodexTrust();
  }
  if (evt.phase == "post") {
    rt.ObservePost(evt);
    return pack_v;
  }
  if (!StepApplies(finding, pack_v)) return pack_v;
  PackFinding& f = *finding;
  rt.NotePolicy();

  const std::string surface = rt.Surface();
  const bool scope_objects = EnforcingObjection(scope_v);
  if (surface == "remote" && !scope_objects) {
    if (!rt.HasRemote()) return rt.RemoteUnavailable(f, evt);
    const ApprovalIdentity id = rt.Identify();
    Verdict v = rt.RemoteVerdict(id, f, evt);
    if (v.hold) f.approval = "hold";
    return v;
  }
  const bool cannot_ask = CannotAskPlatform(AdapterPlatform(evt));
  if (scope_objects) {
    if (cannot_ask) return CannotAskVerdict(f, evt);
    return pack_v;
  }
  auto refuse = [&](std::string_view text) -> Verdict {
    if (cannot_ask) return CannotAskVerdict(f, evt);
    if (rt.CompatNativeAsk() && evt.hold_budget_ms <= 0 && !HookCannotAsk(evt)) {
      return DegradedNativeAsk(native_asks, f, evt, pack_v);
    }
    return UnavailableVerdict(f, text, evt);
  };
  if (surface != "tovra") return refuse(kSurfaceMisconfigured);

  const ApprovalIdentity id = rt.Identify();
  if (id.identified && rt.ConsumeGrant(id, f, evt)) {
    f.approval = "grant";
    rt.RememberPre(id, f, evt);
    return hookwire::Allow();
  }
  if (std::string cap = ApprovalToolInputCapCause(evt.tool_input); !cap.empty()) return refuse(cap);

  const ApprovalRuntimeView::Eligibility el = rt.HoldEligible(id, evt);
  std::string text = ApprovalUnavailableCause(el.cause);
  if (!el.cause.empty()) {
    if (ApprovalCanHold(evt.platform, "PreToolUse")) {
      hooklog::Throttled("approval: no hold ({}) \u2014 refusing with cause", el.cause);
    }
  } else {
    ApprovalIssue issued = rt.Issue(ApprovalIssueMode::kHold, id, f, evt, el.wait_ms);
    if (!issued.err && !issued.hold_id.empty()) {
      f.approval = "hold";
      rt.RememberPre(id, f, evt);
      Verdict v = ApprovalVerdict(HeldMessage(evt.tool_name, f.res));
      v.hold = hookwire::Hold{issued.hold_id, issued.wait_ms, issued.digest};
      return v;
    }
    hooklog::Throttled("approval: hold not issued ({}) \u2014 refusing with cause", ErrText(issued.err));
    text = std::string(kNoHoldIssued);
  }

  if (cannot_ask && id.identified && rt.Signed() && rt.HumanReachable(id).empty() && evt.phase != "post") {
    ApprovalIssue retry = rt.Issue(ApprovalIssueMode::kRetry, id, f, evt, kRetryWaitMS);
    if (!retry.err) {
      rt.RememberPre(id, f, evt);
      f.approval = "retry";
      return ApprovalVerdict(RetryMessage(evt.tool_name, f.res));
    }
    if (retry.queue_full) drops::Record(ApprovalQueueFull(), "MCP_TOOL_CALL");
    log::Info("hook approval: retry request not issued ({}) \u2014 falling back to the queue row (tool={} platform={})",
              ErrText(retry.err), hooklog::LogSafe(evt.tool_name), hooklog::LogSafe(evt.platform));
  }
  return refuse(text);
}

}  // namespace tovra::hookverdict
