// The protection posture record that heartbeats and diagnostics carry, with
// its blocks, encoded with the keys and omission rules the control plane
// reads. The self-check fills the first six fields; the heartbeat service
// fills the others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/writer.h"

namespace tovra::tamper {

struct TenantPinStatus {
  std::string mode;                      // mode
  std::string source;                    // source
  std::int64_t mismatch_seen = 0;        // mismatch_seen
  std::int64_t mismatch_refused = 0;     // mismatch_refused
  std::int64_t missing_org_warned = 0;   // missing_org_warned
  std::string pin_source;                // pin_source, omitted when empty
  std::optional<bool> tofu;              // tofu
  std::optional<std::int64_t> tofu_declined;  // tofu_declined
};

struct CommandSignatureStatus {
  std::string mode;          // mode
  int keys_pinned = 0;       // keys_pinned
  std::int64_t verified = 0, unsigned_ = 0, no_key = 0, bad_signature = 0, binding_mismatch = 0, org_mismatch = 0,
               machine_mismatch = 0, replay = 0, expired = 0, seq_regressed = 0, refused = 0;
};

struct TLSPinStatus {
  std::string mode;                         // mode
  std::vector<std::string> ca_spki_sha256;  // ca_spki_sha256, omitted when empty
  bool api_url_override = false;            // api_url_override
};

struct TrustModeSources {
  std::string tenant_pin;         // tenant_pin
  std::string command_signature;  // command_signature
};

struct TrustSurfaceStatus {
  TLSPinStatus tls_pin;               // tls_pin
  std::string command_trust_source;   // command_trust_source
  int command_keys_embedded = 0;      // command_keys_embedded
  int command_keys_config = 0;        // command_keys_config
  TrustModeSources mode_sources;      // mode_sources
};

struct Status {
  bool proxy_configured{};  // proxy_configured
  bool es_ext_active{};  // es_ext_active
  bool daemon_plist_ok{};  // daemon_plist_ok
  bool ca_trusted{};  // ca_trusted
  bool intercept_works{};  // intercept_works
  std::string checked_at{};  // checked_at
  std::string ca_not_after{};  // ca_not_after
  std::optional<bool> ne_flow_live{};  // ne_flow_live
  std::optional<bool> otel_live{};  // otel_live
  std::optional<bool> es_live{};  // es_live
  std::optional<double> capture_fidelity_pct{};  // capture_fidelity_pct
  std::optional<double> capture_fidelity_window_pct{};  // capture_fidelity_window_pct
  std::map<std::string, std::string> lane_states{};  // lane_states
  std::map<std::string, std::string> extension_states{};  // extension_states
  std::string esv1_read_rule{};  // es_v1_read_rule
  std::string esv1_read_filter{};  // es_v1_read_filter
  std::optional<std::int64_t> approvals_requested{};  // approvals_requested
  std::optional<std::int64_t> approvals_approved{};  // approvals_approved
  std::optional<std::int64_t> approvals_denied{};  // approvals_denied
  std::optional<std::int64_t> approvals_expired_holds{};  // approvals_expired_holds
  std::optional<std::int64_t> approvals_hold_wait_abandoned{};  // approvals_hold_wait_abandoned
  std::optional<std::int64_t> approvals_executed_after_refusal{};  // approvals_executed_after_refusal
  std::optional<std::int64_t> approvals_expired_then_ran{};  // approvals_expired_then_ran
  std::optional<std::int64_t> approvals_expired_then_ran_unverified{};  // approvals_expired_then_ran_unverified
  std::optional<std::int64_t> approvals_expired_then_no_execution_observed{};  // approvals_expired_then_no_execution_observed
  std::optional<std::int64_t> approvals_expired_then_unknown{};  // approvals_expired_then_unknown
  std::optional<std::int64_t> approvals_counted_since_unix{};  // approvals_counted_since_unix
  std::optional<double> join_rate_pct{};  // join_rate_pct
  std::optional<double> attribution_rate_pct{};  // attribution_rate_pct
  std::optional<double> link_rate_pct{};  // link_rate_pct
  std::optional<double> divergence_rate_pct{};  // divergence_rate_pct
  std::string join_discard_top{};  // join_discard_top
  std::optional<double> join_discard_top_pct{};  // join_discard_top_pct
  std::optional<std::uint64_t> join_candidates{};  // join_candidates
  std::string join_lane{};  // join_lane_state
  std::string join_lane_reason{};  // join_lane_reason
  std::optional<double> join_rate_window_pct{};  // join_rate_window_pct
  std::optional<std::uint64_t> join_window_candidates{};  // join_window_candidates
  std::optional<std::int64_t> join_window_seconds{};  // join_window_seconds
  std::optional<double> join_link_window_pct{};  // join_link_window_pct
  std::optional<std::uint64_t> join_window_attributable{};  // join_window_attributable
  std::vector<std::string> silent_lanes{};  // silent_lanes
  std::optional<std::string> interception_disabled_since{};  // interception_disabled_since
  std::optional<std::uint64_t> update_fetch_failures{};  // update_fetch_failures
  std::string update_channel{};  // update_channel
  std::optional<std::uint64_t> update_fetch_successes{};  // update_fetch_successes
  std::optional<std::uint64_t> update_verify_failures{};  // update_verify_failures
  std::optional<std::uint64_t> update_install_failures{};  // update_install_failures
  std::optional<std::uint64_t> update_resolve_failures{};  // update_resolve_failures
  std::optional<bool> update_stuck{};  // update_stuck
  std::string update_target_version{};  // update_target_version
  std::string update_fetch_last_cause{};  // update_fetch_last_cause
  std::string update_fetch_last_error{};  // update_fetch_last_error
  std::string mdm_enrollment_token{};  // mdm_enrollment_token
  std::optional<TenantPinStatus> tenant_pin{};  // tenant_pin
  std::optional<CommandSignatureStatus> command_signatures{};  // command_signatures
  std::optional<TrustSurfaceStatus> trust_surface{};  // trust_surface
};

// Writes the record as one JSON object.
void Write(json::Writer& w, const Status& s);
void Write(json::Writer& w, const TenantPinStatus& s);
void Write(json::Writer& w, const CommandSignatureStatus& s);
void Write(json::Writer& w, const TLSPinStatus& s);
void Write(json::Writer& w, const TrustSurfaceStatus& s);
Result<std::string> Encode(const Status& s);

}  // namespace tovra::tamper
