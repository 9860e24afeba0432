// The "kernel_enforcement" mapping of the cloud block: policy enforcement
// below the hook layer, from one snapshot of the kernel policy compiler.
#include "internal/dashboard/health_object.h"
#include "internal/dashboard/health_record.h"

namespace tovra::dashboard {

std::string KernelEnforcementJSON(const KernelEnforcementState& s) {
  HealthObject o;
  o.Bool("supported", s.supported);
  o.Bool("armed", s.armed);
  o.Str("reason", s.reason);
  o.Int("pack_rules", s.pack_rules);
  o.Int("rules_lowered", s.rules_lowered);
  o.Int("rules_refused", s.rules_refused);
  o.Bool("delivered", s.delivered);
  o.Bool("enforcing", s.enforcing);
  o.Bool("extension_fresh", s.extension_fresh);
  o.Bool("resolution_attempted", s.resolution_attempted);
  o.Str("resolved_by", s.resolved_by);
  o.Int("unverified_selectors", s.unverified_selectors);
  o.Str("operand_delta", s.operand_delta);
  o.StrList("uncovered_platforms", s.uncovered_platforms);
  o.StrList("gaps", s.gaps);
  if (s.selectors > 0) o.Int("selectors", s.selectors);
  if (s.serial != 0) o.Int("serial", s.serial);
  if (!s.digest.empty()) o.Str("digest", s.digest);
  if (s.generation != 0) o.Uint("generation", s.generation);
  if (!s.refused.empty()) o.StrList("refused", s.refused);
  if (!s.homes.empty()) o.StrList("homes", s.homes);
  if (!s.homes_error.empty()) o.Str("homes_error", s.homes_error);
  if (!s.last_push_error.empty()) o.Str("last_push_error", s.last_push_error);
  if (s.last_push_at != SysTime{}) o.Time("last_push_at", s.last_push_at);

  HealthObject exec;
  exec.Bool("armed", s.exec_lowering.armed);
  exec.Str("reason", s.exec_lowering.reason);
  exec.Int("rules", s.exec_lowering.rules);
  exec.Int("patterns", s.exec_lowering.patterns);
  exec.Int("identities", s.exec_lowering.identities);
  exec.Int("tokens", s.exec_lowering.tokens);
  o.Obj("exec_lowering", exec);

  if (s.extension_reported) {
    HealthObject ext;
    ext.Bool("armed", s.extension_armed);
    ext.Str("reason", s.extension_reason);
    ext.Int("serial", s.extension_serial);
    ext.Uint("generation", s.extension_generation);
    ext.Bool("stale", s.stale);
    ext.Uint("decisions", s.decisions);
    ext.Uint("denies", s.denies);
    ext.Uint("allow_on_doubt", s.allow_on_doubt);
    ext.Uint("allow_untracked", s.allow_untracked);
    ext.Uint("slow_decisions", s.slow_decisions);
    ext.Uint("max_decision_us", s.max_decision_us);
    ext.Uint("policy_frames_rejected", s.frames_rejected);
    ext.Uint("exec_thin_deadline_allow", s.exec_thin_deadline_allow);
    ext.Uint("exec_thin_deadline_identity_deny", s.exec_thin_deadline_identity_deny);
    ext.Uint("exec_degraded_allow", s.exec_degraded_allow);
    if (s.extension_reported_at != SysTime{}) ext.Time("reported_at", s.extension_reported_at);
    o.Obj("extension", ext);
  }
  return o.Text();
}

}  // namespace tovra::dashboard
