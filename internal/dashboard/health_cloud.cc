// The "cloud" block: the heartbeat ledger, registration, delivery counters,
// the tenant's pack-enforcement flag, the credential lane, the active policy
// pack, the kernel-enforcement block and agent identification.
#include <mutex>

#include "internal/dashboard/health_object.h"
#include "internal/dashboard/health_record.h"

namespace tovra::dashboard {

std::string HealthRecord::CloudBlock() const {
  Ledger l;
  {
    std::shared_lock lock(health_mu_);
    l = ledger_;
  }
  std::optional<RegistrationState> reg;
  if (p_.registration) reg = p_.registration();

  HealthObject o;
  o.Bool("connected", !local_mode_ && l.cloud_connected && l.consecutive_failures <= 0 && (!reg || reg->registered));
  if (l.last_heartbeat != SysTime{}) o.Time("last_heartbeat", l.last_heartbeat);
  if (l.consecutive_failures >= 1) {
    o.Str("last_heartbeat_error", l.last_error);
    o.Int("consecutive_failures", l.consecutive_failures);
    if (l.last_status != 0) o.Int("last_heartbeat_status", l.last_status);
    if (l.last_error_at != SysTime{}) o.Time("last_heartbeat_error_at", l.last_error_at);
  }
  if (reg) {
    o.Bool("registered", reg->registered);
    if (!reg->registered) {
      if (reg->last_error) o.Str("registration_error", *reg->last_error);
      if (reg->last_status != 0) o.Int("registration_status", reg->last_status);
      if (reg->attempts > 0) o.Int("registration_attempts", reg->attempts);
      if (reg->last_error_at != SysTime{}) o.Time("registration_error_at", reg->last_error_at);
      if (!reg->refusal.empty()) {
        o.Str("registration_refusal", reg->refusal);
        o.Int("registration_retry_seconds",
              std::chrono::duration_cast<std::chrono::seconds>(reg->retry_every).count());
      }
    }
  }
  if (p_.forwarder_counters) {
    const ForwarderCounters c = p_.forwarder_counters();
    o.Int("events_spilled_to_disk", c.overflowed);
    o.Int("event_push_failures", c.push_errors);
    o.Int("events_dropped", c.dropped);
  }
  if (local_mode_) o.Bool("local_mode", true);
  if (remote_terminate_) o.Bool("remote_terminate_enabled", true);

  const auto [state, at] = PackEnforcement();
  if (state.IsStatement()) {
    const auto age = Now() - at;
    o.Bool("pack_enforcement_enabled", state.Enabled());
    o.Int("pack_enforcement_age_seconds", std::chrono::duration_cast<std::chrono::seconds>(age).count());
    if (age > kPackEnforcementStaleAfter) o.Bool("pack_enforcement_stale", true);
  }

  if (p_.auth_lane) o.Str("auth_lane", p_.auth_lane() == 1 ? "device_key" : "config_token");
  if (p_.token_persist) {
    if (std::string err = p_.token_persist(); !err.empty()) {
      o.Bool("token_persist_failed", true);
      o.Str("token_persist_error", err);
    }
  }
  if (p_.mdm_token) {
    if (std::string word = p_.mdm_token(); !word.empty()) o.Str("mdm_enrollment_token", word);
  }
  if (p_.policy_pack) o.Trusted("policy_pack", PolicyPackBlock(p_.policy_pack()));
  if (p_.kernel_enforcement) o.Trusted("kernel_enforcement", KernelEnforcementJSON(p_.kernel_enforcement()));
  if (p_.agent_ident) {
    if (auto v = p_.agent_ident()) o.Raw("agentident", *v);
  }
  return o.Text();
}

std::string HealthRecord::PolicyPackBlock(const PolicyPackState& s) const {
  HealthObject o;
  o.Str("policy_source", s.source);
  o.Bool("adopted", s.adopted);
  HealthObject kernel;
  kernel.Bool("supported", s.kernel_supported);
  if (s.kernel_supported && !s.kernel_self_test.empty()) {
    kernel.Str("self_test", s.kernel_self_test);
    kernel.Int("rules_lowered", s.kernel_rules_lowered);
    kernel.Int("rules_blocking", s.kernel_rules_blocking);
    if (!s.kernel_rules_refused.empty()) kernel.StrList("rules_refused", s.kernel_rules_refused);
  }
  o.Obj("kernel", kernel);
  if (s.adopted) {
    o.Bool("signature_verified", s.signature_verified);
    o.Str("digest", s.digest);
    o.Int("serial", s.serial);
    o.Int("rules", s.rules);
    if (!s.self_test.empty()) {
      o.Str("self_test", s.self_test);
      o.Int("rules_live", s.rules_live);
      if (!s.rules_unfirable.empty()) o.StrList("rules_unfirable", s.rules_unfirable);
      if (s.rules_never_fire_mixed_kinds > 0) o.Int("rule_never_fires_mixed_kinds", s.rules_never_fire_mixed_kinds);
    }
    if (s.adopted_at != SysTime{}) o.Time("adopted_at", s.adopted_at);
  }
  return o.Text();
}

}  // namespace tovra::dashboard
