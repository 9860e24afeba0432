#include "internal/daemon/intent_frames.h"

#include "internal/intent/axr/record.h"
#include "internal/intent/axrcap/annotate.h"
#include "internal/intent/scope/catalog.h"
#include "internal/log/log.h"

namespace tovra::daemon {

bool IntentEvents::ScopeCheckES(std::string_view session_id, std::string_view agent_id, std::string_view kind,
                                std::string_view path, std::int64_t pid,
                                std::optional<std::chrono::system_clock::time_point> at) {
  if (!tracker_) return false;
  const std::string_view cap = axrcap::ForESAction(kind);
  if (cap.empty()) return false;
  const std::string sens = scope::ClassifyKernel(tracker_->CatalogRef().get(), path);
  auto rec = axr::New(cap, sens, "other", {}, "es", {});
  if (!rec) {
    log::Debug("scope: axr.New failed for {}/{}: {}", cap, sens, rec.error());
    return false;
  }
  const bool descendant = root_ancestor_ && pid > 0 && root_ancestor_(pid);
  scope::Action a{std::move(*rec), std::string(path), "", false, descendant};
  auto [ok, v] = tracker_->Check(session_id, a);
  if (ok || !v) return false;
  EmitScopeViolation(session_id, agent_id, kind, pid, descendant, *v, at);
  return true;
}

void IntentEvents::EmitScopeViolation(std::string_view session_id, std::string_view agent_id, std::string_view kind,
                                      std::int64_t pid, bool descendant, const scope::Violation& v,
                                      std::optional<std::chrono::system_clock::time_point> at) {
  const scope::Scope s = tracker_ ? tracker_->ScopeOf(session_id) : scope::Scope{};
  if (v.response == scope::Response::kHardBlock) {
    log::Warn("SCOPE_VIOLATION would_{}: {} (session={} pid={})", scope::String(v.response), v.Summary(), session_id,
              pid);
  } else {
    log::Debug("SCOPE_VIOLATION would_{}: {} (session={} pid={})", scope::String(v.response), v.Summary(), session_id,
               pid);
  }
  cloud::TovraEvent e =
      IntentEventBase(org_id_, at.value_or(clock_.Now().wall), "divergence", session_id, "SCOPE_VIOLATION");
  e.agent_id = std::string(agent_id);
  e.platform = "endpoint_security";
  auto join = [](const std::vector<std::string>& xs) {
    std::string out;
    for (const auto& x : xs) out += (out.empty() ? "" : ",") + x;
    return out;
  };
  e.labels = {
      {"shadow_mode", "true"},
      {"finding_family", "intent_vs_truth"},
      {"scope_response", std::string(scope::String(v.response))},
      {"scope_reasons", join(v.reasons)},
      {"violated_cap", v.capability},
      {"violated_sens", v.sensitivity},
      {"actual_path", v.resource},
      {"actual_action", std::string(kind)},
      {"pid", std::to_string(pid)},
      {"descendant", descendant ? "true" : "false"},
      {"scope_frames", std::to_string(s.frame_count)},
      {"scope_max_sens", std::to_string(s.max_sensitivity)},
      {"scope_signals", join(s.signals)},
  };
  if (enqueue_) enqueue_(std::move(e));
}

}  // namespace tovra::daemon
