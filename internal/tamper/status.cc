#include "internal/tamper/status.h"

namespace tovra::tamper {
namespace {

void StringMap(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.StringField(k, v);
  w.EndObject();
}

void StringList(json::Writer& w, const std::vector<std::string>& l) {
  w.BeginArray();
  for (const auto& v : l) w.String(v);
  w.EndArray();
}

}  // namespace

void Write(json::Writer& w, const TenantPinStatus& s) {
  w.BeginObject();
  w.StringField("mode", s.mode);
  w.StringField("source", s.source);
  w.IntField("mismatch_seen", s.mismatch_seen);
  w.IntField("mismatch_refused", s.mismatch_refused);
  w.IntField("missing_org_warned", s.missing_org_warned);
  w.StringField("pin_source", s.pin_source, json::Omit::kEmpty);
  if (s.tofu) w.BoolField("tofu", *s.tofu);
  if (s.tofu_declined) w.IntField("tofu_declined", *s.tofu_declined);
  w.EndObject();
}

void Write(json::Writer& w, const CommandSignatureStatus& s) {
  w.BeginObject();
  w.StringField("mode", s.mode);
  w.IntField("keys_pinned", s.keys_pinned);
  w.IntField("verified", s.verified);
  w.IntField("unsigned", s.unsigned_);
  w.IntField("no_key", s.no_key);
  w.IntField("bad_signature", s.bad_signature);
  w.IntField("binding_mismatch", s.binding_mismatch);
  w.IntField("org_mismatch", s.org_mismatch);
  w.IntField("machine_mismatch", s.machine_mismatch);
  w.IntField("replay", s.replay);
  w.IntField("expired", s.expired);
  w.IntField("seq_regressed", s.seq_regressed);
  w.IntField("refused", s.refused);
  w.EndObject();
}

void Write(json::Writer& w, const TLSPinStatus& s) {
  w.BeginObject();
  w.StringField("mode", s.mode);
  if (!s.ca_spki_sha256.empty()) {
    w.Key("ca_spki_sha256");
    StringList(w, s.ca_spki_sha256);
  }
  w.BoolField("api_url_override", s.api_url_override);
  w.EndObject();
}

void Write(json::Writer& w, const TrustSurfaceStatus& s) {
  w.BeginObject();
  w.Key("tls_pin");
  Write(w, s.tls_pin);
  w.StringField("command_trust_source", s.command_trust_source);
  w.IntField("command_keys_embedded", s.command_keys_embedded);
  w.IntField("command_keys_config", s.command_keys_config);
  w.Key("mode_sources");
  w.BeginObject();
  w.StringField("tenant_pin", s.mode_sources.tenant_pin);
  w.StringField("command_signature", s.mode_sources.command_signature);
  w.EndObject();
  w.EndObject();
}

void Write(json::Writer& w, const Status& s) {
  w.BeginObject();
  w.BoolField("proxy_configured", s.proxy_configured);
  w.BoolField("es_ext_active", s.es_ext_active);
  w.BoolField("daemon_plist_ok", s.daemon_plist_ok);
  w.BoolField("ca_trusted", s.ca_trusted);
  w.BoolField("intercept_works", s.intercept_works);
  w.StringField("checked_at", s.checked_at);
  w.StringField("ca_not_after", s.ca_not_after, json::Omit::kEmpty);
  if (s.ne_flow_live) w.BoolField("ne_flow_live", *s.ne_flow_live);
  if (s.otel_live) w.BoolField("otel_live", *s.otel_live);
  if (s.es_live) w.BoolField("es_live", *s.es_live);
  if (s.capture_fidelity_pct) w.DoubleField("capture_fidelity_pct", *s.capture_fidelity_pct);
  if (s.capture_fidelity_window_pct) w.DoubleField("capture_fidelity_window_pct", *s.capture_fidelity_window_pct);
  if (!s.lane_states.empty()) {
    w.Key("lane_states");
    StringMap(w, s.lane_states);
  }
  if (!s.extension_states.empty()) {
    w.Key("extension_states");
    StringMap(w, s.extension_states);
  }
  w.StringField("es_v1_read_rule", s.esv1_read_rule, json::Omit::kEmpty);
  w.StringField("es_v1_read_filter", s.esv1_read_filter, json::Omit::kEmpty);
  if (s.approvals_requested) w.IntField("approvals_requested", *s.approvals_requested);
  if (s.approvals_approved) w.IntField("approvals_approved", *s.approvals_approved);
  if (s.approvals_denied) w.IntField("approvals_denied", *s.approvals_denied);
  if (s.approvals_expired_holds) w.IntField("approvals_expired_holds", *s.approvals_expired_holds);
  if (s.approvals_hold_wait_abandoned) w.IntField("approvals_hold_wait_abandoned", *s.approvals_hold_wait_abandoned);
  if (s.approvals_executed_after_refusal) w.IntField("approvals_executed_after_refusal", *s.approvals_executed_after_refusal);
  if (s.approvals_expired_then_ran) w.IntField("approvals_expired_then_ran", *s.approvals_expired_then_ran);
  if (s.approvals_expired_then_ran_unverified) w.IntField("approvals_expired_then_ran_unverified", *s.approvals_expired_then_ran_unverified);
  if (s.approvals_expired_then_no_execution_observed) w.IntField("approvals_expired_then_no_execution_observed", *s.approvals_expired_then_no_execution_observed);
  if (s.approvals_expired_then_unknown) w.IntField("approvals_expired_then_unknown", *s.approvals_expired_then_unknown);
  if (s.approvals_counted_since_unix) w.IntField("approvals_counted_since_unix", *s.approvals_counted_since_unix);
  if (s.join_rate_pct) w.DoubleField("join_rate_pct", *s.join_rate_pct);
  if (s.attribution_rate_pct) w.DoubleField("attribution_rate_pct", *s.attribution_rate_pct);
  if (s.link_rate_pct) w.DoubleField("link_rate_pct", *s.link_rate_pct);
  if (s.divergence_rate_pct) w.DoubleField("divergence_rate_pct", *s.divergence_rate_pct);
  w.StringField("join_discard_top", s.join_discard_top, json::Omit::kEmpty);
  if (s.join_discard_top_pct) w.DoubleField("join_discard_top_pct", *s.join_discard_top_pct);
  if (s.join_candidates) w.UintField("join_candidates", *s.join_candidates);
  w.StringField("join_lane_state", s.join_lane, json::Omit::kEmpty);
  w.StringField("join_lane_reason", s.join_lane_reason, json::Omit::kEmpty);
  if (s.join_rate_window_pct) w.DoubleField("join_rate_window_pct", *s.join_rate_window_pct);
  if (s.join_window_candidates) w.UintField("join_window_candidates", *s.join_window_candidates);
  if (s.join_window_seconds) w.IntField("join_window_seconds", *s.join_window_seconds);
  if (s.join_link_window_pct) w.DoubleField("join_link_window_pct", *s.join_link_window_pct);
  if (s.join_window_attributable) w.UintField("join_window_attributable", *s.join_window_attributable);
  if (!s.silent_lanes.empty()) {
    w.Key("silent_lanes");
    StringList(w, s.silent_lanes);
  }
  if (s.interception_disabled_since) w.StringField("interception_disabled_since", *s.interception_disabled_since);
  if (s.update_fetch_failures) w.UintField("update_fetch_failures", *s.update_fetch_failures);
  w.StringField("update_channel", s.update_channel, json::Omit::kEmpty);
  if (s.update_fetch_successes) w.UintField("update_fetch_successes", *s.update_fetch_successes);
  if (s.update_verify_failures) w.UintField("update_verify_failures", *s.update_verify_failures);
  if (s.update_install_failures) w.UintField("update_install_failures", *s.update_install_failures);
  if (s.update_resolve_failures) w.UintField("update_resolve_failures", *s.update_resolve_failures);
  if (s.update_stuck) w.BoolField("update_stuck", *s.update_stuck);
  w.StringField("update_target_version", s.update_target_version, json::Omit::kEmpty);
  w.StringField("update_fetch_last_cause", s.update_fetch_last_cause, json::Omit::kEmpty);
  w.StringField("update_fetch_last_error", s.update_fetch_last_error, json::Omit::kEmpty);
  w.StringField("mdm_enrollment_token", s.mdm_enrollment_token, json::Omit::kEmpty);
  if (s.tenant_pin) {
    w.Key("tenant_pin");
    Write(w, *s.tenant_pin);
  }
  if (s.command_signatures) {
    w.Key("command_signatures");
    Write(w, *s.command_signatures);
  }
  if (s.trust_surface) {
    w.Key("trust_surface");
    Write(w, *s.trust_surface);
  }
  w.EndObject();
}

Result<std::string> Encode(const Status& s) {
  json::Writer w;
  Write(w, s);
  return w.Finish();
}

}  // namespace tovra::tamper
