#include "internal/kernelpolicy/auth_report.h"

#include "internal/json/writer.h"

namespace tovra::kernelpolicy {

json::Fields AuthReportFields(AuthReport* r) {
  json::Fields f("AuthReport");
  f.Bool("armed", &r->armed)
      .String("reason", &r->reason)
      .Int("serial", &r->serial)
      .Int("generation", &r->generation)
      .StringList("events", &r->events)
      .Int("selectors", &r->selectors)
      .Int("rules", &r->rules)
      .Int("refused", &r->refused)
      .Int("decisions", &r->decisions)
      .Int("denies", &r->denies)
      .Int("allow_on_doubt", &r->allow_on_doubt)
      .Int("allow_untracked", &r->allow_untracked)
      .Int("slow_decisions", &r->slow_decisions)
      .Int("max_decision_us", &r->max_decision_us)
      .Int("failed_response", &r->failed_response)
      .Int("policy_frames_rejected", &r->frames_rejected)
      .String("exec_warden", &r->exec_warden)
      .Int("exec_decisions", &r->exec_decisions)
      .Int("exec_deny_shadow", &r->exec_deny_shadow)
      .Int("exec_denies", &r->exec_denies)
      .Int("exec_untracked_match", &r->exec_untracked_match)
      .Int("exec_slow_tracked", &r->exec_slow_tracked)
      .Int("exec_breaker_trips", &r->exec_breaker_trips)
      .Int("exec_ancestry_adopt", &r->exec_ancestry_adopt)
      .Int("tracked_overflow", &r->tracked_overflow)
      .Int("exec_section_refused", &r->exec_section_refused)
      .Int("argv_truncated", &r->argv_truncated)
      .Int("deny_ring_written", &r->deny_ring_written)
      .Int("exec_thin_deadline_allow", &r->exec_thin_deadline_allow)
      .Int("exec_thin_deadline_identity_deny", &r->exec_thin_deadline_identity_deny)
      .Int("exec_degraded_allow", &r->exec_degraded_allow);
  return f;
}

Result<std::string> MarshalAuthReport(const AuthReport& r) {
  json::Writer w;
  const auto omit = json::Omit::kEmpty;
  w.BeginObject();
  w.BoolField("armed", r.armed);
  w.StringField("reason", r.reason, omit);
  w.IntField("serial", r.serial);
  w.UintField("generation", r.generation);
  if (!r.events.empty()) {
    w.Key("events");
    w.BeginArray();
    for (const auto& e : r.events) w.String(e);
    w.EndArray();
  }
  w.IntField("selectors", r.selectors);
  w.IntField("rules", r.rules);
  w.IntField("refused", r.refused);
  w.UintField("decisions", r.decisions);
  w.UintField("denies", r.denies);
  w.UintField("allow_on_doubt", r.allow_on_doubt);
  w.UintField("allow_untracked", r.allow_untracked);
  w.UintField("slow_decisions", r.slow_decisions);
  w.UintField("max_decision_us", r.max_decision_us);
  w.UintField("failed_response", r.failed_response);
  w.UintField("policy_frames_rejected", r.frames_rejected);
  w.StringField("exec_warden", r.exec_warden, omit);
  w.UintField("exec_decisions", r.exec_decisions, omit);
  w.UintField("exec_deny_shadow", r.exec_deny_shadow, omit);
  w.UintField("exec_denies", r.exec_denies, omit);
  w.UintField("exec_untracked_match", r.exec_untracked_match, omit);
  w.UintField("exec_slow_tracked", r.exec_slow_tracked, omit);
  w.UintField("exec_breaker_trips", r.exec_breaker_trips, omit);
  w.UintField("exec_ancestry_adopt", r.exec_ancestry_adopt, omit);
  w.UintField("tracked_overflow", r.tracked_overflow, omit);
  w.UintField("exec_section_refused", r.exec_section_refused, omit);
  w.UintField("argv_truncated", r.argv_truncated, omit);
  w.UintField("deny_ring_written", r.deny_ring_written, omit);
  w.UintField("exec_thin_deadline_allow", r.exec_thin_deadline_allow, omit);
  w.UintField("exec_thin_deadline_identity_deny", r.exec_thin_deadline_identity_deny, omit);
  w.UintField("exec_degraded_allow", r.exec_degraded_allow, omit);
  w.EndObject();
  return w.Finish();
}

}  // namespace tovra::kernelpolicy
