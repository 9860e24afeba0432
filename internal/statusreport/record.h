// The daemon's health record as the status report reads it: one typed
// record decoded from the "/health" body. Keys it does not know are ignored;
// an absent or null key leaves its field empty, zero, false or absent; a key
// of another JSON type than the field's fails the whole decode (which the
// report treats as a daemon that does not answer). Fields whose absence is
// told apart from zero are optionals.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/hookcoverage/health.h"
#include "internal/hookrecord/unevaluated.h"
#include "internal/json/document.h"

namespace tovra::statusreport {

struct StatusProxy {
  bool listening = false;
  std::int64_t port = 0;
  std::string interception_disabled_by;
  bool mitm_disabled_by_ca = false;
  std::string ca_self_check_error;
  std::string ca_self_check_at;
  std::int64_t ca_self_check_retry_seconds = 0;
  std::string ca_self_check_paused;
  bool ca_trust_installed = false;
  bool ca_trust_installed_at_start = false;
  std::uint64_t ca_trust_install_failed = 0;
  std::string ca_trust_install_error;
  std::string ca_trust_install_skipped;
  std::string ca_trust_install_skip_detail;
};

struct StatusCA {
  bool trusted = false;
  bool present = false;
  std::optional<bool> name_constrained;
  std::int64_t present_roots = 0;
  std::int64_t orphan_roots = 0;
  std::int64_t unconstrained_roots = 0;
  bool root_scan_ok = false;
  std::string cert_path;
  std::string not_after;
  std::optional<std::int64_t> days_until_expiry;
};

struct StatusStats {
  std::int64_t events_total = 0;
  std::int64_t events_blocked = 0;
  std::string stats_status;
  std::string signing_key_at_rest;
  bool signing_key_plaintext_repairable = false;
  std::optional<std::int64_t> unsigned_rows;
};

struct StatusAuditIntegrity {
  std::string status;
  std::string warning;
  std::string note;
  std::string computed_at;
  std::optional<std::int64_t> unchained_entries;
  std::optional<std::int64_t> verified_entries;
};

struct StatusPackFire {
  std::uint64_t fires = 0;
  std::uint64_t enforced = 0;
};

struct StatusNotices {
  std::uint64_t queued = 0, delivered = 0, dropped = 0, expired = 0, unattributed = 0, textless = 0;
  std::int64_t pending = 0, sessions = 0;
  std::int64_t ttl_seconds = 0;
  std::int64_t max_per_response = 0;
};

struct StatusLateVerdictClass {
  std::uint64_t awaited = 0;
  std::uint64_t late = 0;
};

struct StatusKernelLane {
  bool supported = false;
  std::string self_test;
  std::int64_t rules_lowered = 0;
  std::int64_t rules_blocking = 0;
  std::vector<std::string> rules_refused;
};

struct StatusPolicyPack {
  std::string policy_source;
  bool adopted = false;
  std::optional<bool> signature_verified;
  std::string digest;
  std::int64_t serial = 0;
  std::int64_t rules = 0;
  std::string self_test;
  std::int64_t rules_live = 0;
  std::vector<std::string> rules_unfirable;
  std::string adopted_at;
  std::optional<StatusKernelLane> kernel;
};

struct StatusKernelExtension {
  bool armed = false;
  std::string reason;
  std::int64_t serial = 0;
  bool stale = false;
  std::uint64_t decisions = 0, denies = 0, allow_on_doubt = 0, allow_untracked = 0, slow_decisions = 0,
                max_decision_us = 0, policy_frames_rejected = 0, exec_thin_deadline_allow = 0,
                exec_thin_deadline_identity_deny = 0, exec_degraded_allow = 0;
};

struct StatusKernelEnforcement {
  bool supported = false;
  bool armed = false;
  std::string reason;
  std::int64_t serial = 0;
  std::int64_t selectors = 0;
  std::int64_t pack_rules = 0;
  std::int64_t rules_lowered = 0;
  std::int64_t rules_refused = 0;
  std::vector<std::string> refused;
  std::string resolved_by;
  bool resolution_attempted = false;
  std::int64_t unverified_selectors = 0;
  bool delivered = false;
  bool enforcing = false;
  bool extension_fresh = false;
  std::string last_push_error;
  std::string operand_delta;
  std::vector<std::string> uncovered_platforms;
  std::vector<std::string> gaps;
  std::optional<StatusKernelExtension> extension;
};

struct IdentAdopted {
  std::int64_t root_pid = 0;
  std::int64_t root_start_us = 0;
  std::int64_t talker_pid = 0;
  std::string code_identity, model_host, lane, attribution, tier, label, label_source, caveat;
  bool boundary_talker = false;
  std::string adopted_at;
  std::vector<std::string> ui_access;
  std::string coverage;
  std::optional<std::uint64_t> hook_frames;
  std::string last_hook_frame;
};

struct IdentExcluded {
  std::int64_t root_pid = 0;
  std::string code_identity, model_host, reason;
  std::uint64_t hits = 0;
  std::string last_at;
};

struct IdentStatus {
  bool track_root = false;
  bool execwarden_auth = false;
  bool wire_gate_open = false;
  std::map<std::string, std::uint64_t> counters;
  std::uint64_t track_root_sent = 0, track_root_failed = 0, track_root_no_capability = 0;
  std::vector<IdentAdopted> adopted;
  std::vector<IdentExcluded> excluded;
  // Whether the record carried these as a map or list (even an empty one)
  // rather than null or nothing; the JSON view writes them back so.
  bool counters_given = false, adopted_given = false, excluded_given = false;
  std::string ui_access_unknown;
  std::optional<std::int64_t> trees_without_hook_frames;
  std::optional<std::uint64_t> hook_frames_untracked;
};

struct WordsRules {
  std::int64_t pack_wire = 0;
  std::int64_t min_pack_wire = 0;
  std::string state;
  std::int64_t inactive_daemons = 0;
  std::string note;
};

struct AgentCoverage {
  std::string exec_warden, exec_warden_reason;
  bool extension_acked = false, extension_ack_fresh = false, extension_capabilities_declared = false;
  std::vector<std::string> extension_capabilities;
  bool extension_capabilities_given = false;  // a list, even an empty one
  std::string network_lane, network_lane_reason;
  WordsRules words_rules;
  std::string daemon_version;
  std::int64_t adopted_trees = 0, kernel_covered_trees = 0, ui_acting_trees = 0;
};

struct StatusCloud {
  bool connected = false;
  bool local_mode = false;
  bool token_persist_failed = false;
  std::string last_heartbeat;
  std::string token_persist_error;
  std::string mdm_enrollment_token;
  std::optional<bool> registered;
  std::string registration_error;
  std::string registration_refusal;
  std::int64_t registration_status = 0;
  std::int64_t registration_attempts = 0;
  std::int64_t registration_retry_seconds = 0;
  std::string last_heartbeat_error;
  std::string last_heartbeat_error_at;
  std::int64_t last_heartbeat_status = 0;
  std::int64_t consecutive_failures = 0;
  std::optional<std::int64_t> event_push_failures;
  std::optional<std::int64_t> events_spilled_to_disk;
  std::optional<std::int64_t> events_dropped;
  std::optional<StatusPolicyPack> policy_pack;
  std::optional<StatusKernelEnforcement> kernel_enforcement;
  std::optional<IdentStatus> agentident;
};

struct StatusForwarderLane {
  std::optional<std::int64_t> overflow_cap_trim_failures;
};

struct StatusForwarder {
  std::int64_t enqueued_total = 0, pushed_total = 0, push_errors_total = 0, overflowed_total = 0;
  std::int64_t buffer_len = 0;
  std::string last_push_err;
  std::optional<std::int64_t> dropped_total;
  std::map<std::string, std::int64_t> dropped;
  std::optional<std::int64_t> deduped_total;
  std::int64_t recovered_total = 0;
  std::int64_t in_flight = 0;
  std::optional<StatusForwarderLane> hot;
  std::optional<StatusForwarderLane> bulk;
};

struct StatusDropLayerRow {
  std::string layer;
  std::int64_t count = 0;
  std::string cls;
};

struct StatusDropReasonRow {
  std::string layer;
  std::string reason;
  std::string cls;
  std::int64_t count = 0;
};

struct StatusHookSocket {
  bool listening = false;
  std::uint64_t accepted = 0, no_frame = 0, rejected = 0, routed = 0, unaccounted = 0;
  std::int64_t in_flight = 0;
  std::string mode;
  bool mode_fallback = false;
  std::int64_t saturated_seconds = 0;
};

struct ConfigErrorRow {
  std::string source, key, value, resolved, error;
};

struct ESExecKeySetting {
  std::string configured, source, effective;
  std::vector<ConfigErrorRow> config_errors;
};

struct ESEarlyEmits {
  std::uint64_t live_window_cap = 0, flush = 0, overflow_windows = 0;
};

struct ESCoalescerCounters {
  std::int64_t window_ms = 0;
  std::int64_t live_windows = 0, peak_live_windows = 0, max_live_windows = 0;
  ESEarlyEmits early_emits;
  std::uint64_t events = 0, bypassed = 0, rows = 0, late_bypassed = 0;
  std::int64_t command_cap = 0;
  std::uint64_t overflow_folds = 0, overflow_rows = 0;
};

struct ESExecKeyShadowStats {
  std::uint64_t legacy_key_windows = 0, command_key_windows = 0, extra_windows = 0, saturated = 0,
                would_early_emit = 0;
  std::int64_t live_windows_peak = 0;
  std::uint64_t would_overflow_folds = 0, would_windows = 0;
};

struct ESCoalescerHealth {
  ESExecKeySetting exec_key;
  std::optional<ESCoalescerCounters> coalescer;
  std::optional<ESExecKeyShadowStats> shadow;
  std::string semantics;
};

struct FileTelemetryRule {
  std::uint64_t would_filter = 0, filtered = 0;
};

struct StatusFileTelemetry {
  std::string mode_noise_filter, mode_aggregation;
  std::vector<ConfigErrorRow> config_errors;
  std::uint64_t would_filter_total = 0, filtered_total = 0, would_fold_total = 0, folded_total = 0,
                summaries_emitted = 0, summary_raw_events = 0, passthrough_total = 0;
  std::int64_t windows_open = 0;
  std::uint64_t prefix_cap_hits = 0, sample_truncated = 0;
  double estimated_row_reduction_pct = 0;
  std::map<std::string, FileTelemetryRule> filter_rules;
};

struct StatusJoinLane {
  std::string state, reason;
  std::optional<double> window_join_pct, lifetime_join_pct, window_link_pct;
  std::uint64_t window_attributable = 0, window_candidates = 0;
  std::int64_t window_seconds = 0;
};

struct StatusHarnessConfig {
  std::string path;
  bool present = false;
  bool delivered = false;
  std::vector<std::string> missing_env_keys, missing_hook_events, foreign_content;
  bool skipped_by_policy = false;
  std::string mode, telemetry_suppressed_by, error;
};

struct StatusHookProfileGap {
  std::string user, settings_path, state;
  std::vector<std::string> missing_hook_events;
  std::string error;
};

struct StatusHookProfiles {
  std::string root;
  bool system_wide = false;
  std::int64_t agent_profiles = 0, no_agent = 0, covered = 0, uncovered = 0;
  std::vector<StatusHookProfileGap> gaps;
};

struct HealthRecord {
  std::string status;
  std::string version;
  std::int64_t uptime_seconds = 0;
  StatusProxy proxy;
  StatusCA ca;
  std::vector<std::string> agents_detected;
  std::optional<StatusHarnessConfig> harness_config;
  std::optional<StatusHookProfiles> hook_profiles;
  std::optional<StatusJoinLane> join_lane;
  std::optional<StatusFileTelemetry> file_telemetry;
  StatusStats stats;
  std::optional<StatusAuditIntegrity> audit_integrity;
  std::optional<std::map<std::string, StatusPackFire>> policy_pack_fires;
  std::optional<std::map<std::string, std::uint64_t>> policy_flags;
  std::optional<std::map<std::string, std::uint64_t>> hook_eval_failures;
  std::optional<std::map<std::string, StatusLateVerdictClass>> hook_late_verdicts;
  std::optional<hookcoverage::HookCoverageHealth> hook_coverage;
  std::optional<hookrecord::HookUnevaluatedHealth> hook_unevaluated;
  std::optional<StatusNotices> notices;
  StatusCloud cloud;
  std::optional<AgentCoverage> agent_coverage;
  std::optional<std::vector<IdentAdopted>> agents_behavioural;
  std::optional<StatusForwarder> forwarder;
  std::optional<std::vector<StatusDropLayerRow>> drops_by_layer;
  std::optional<std::vector<StatusDropReasonRow>> drops_by_reason;
  std::optional<StatusHookSocket> hook_socket;
  std::optional<ESCoalescerHealth> es_coalescer;
};

// The adopted-tree, exclusion, identification and coverage records, also
// read by the agent view.
Status DecodeIdentAdopted(const json::Value& v, const std::string& path, IdentAdopted* a);
Status DecodeIdentExcluded(const json::Value& v, const std::string& path, IdentExcluded* e);
Status DecodeIdentStatus(const json::Value& v, const std::string& path, IdentStatus* s);
Status DecodeAgentCoverage(const json::Value& v, const std::string& path, AgentCoverage* c);

// Decodes a "/health" body. A body that is not one JSON object, or a key of
// another type than its field's, is an error.
Result<HealthRecord> DecodeHealthRecord(std::string_view body);

}  // namespace tovra::statusreport
