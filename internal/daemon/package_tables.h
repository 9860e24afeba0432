// The main program's package tables: the drop reasons its features declare,
// the tables that tie those reasons to codes and capture lanes, and the word
// sets, patterns, command strings and identifier namespaces they share. Built
// once, by InitPackageTables on the start-up thread before the command line is
// read and before any other task runs; read-only afterwards (the two log
// throttles keep their own lock-free state), so readers take no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/drops/reason.h"
#include "internal/logthrottle/throttle.h"

namespace tovra::daemon {

// The main program's declared drop reasons (172 in 39 layers), one member per
// layer, named as the layer and the reason appear in drop events.
struct MainDropReasons {
  struct {
    drops::Reason track_root_extension_lacks_capability;  // analysis
    drops::Reason track_root_send_failed;  // analysis
  } agentident;
  struct {
    drops::Reason uploader_disabled;  // truncation
  } claimcheck;
  struct {
    drops::Reason mask_fail_closed;  // truncation
    drops::Reason secret_span_miss;  // truncation
    drops::Reason mask_zero_width_candidate;  // truncation
    drops::Reason findings_truncated;  // truncation
  } classify;
  struct {
    drops::Reason duplicate_finding;  // analysis
  } divergence_emit_dedup;
  struct {
    drops::Reason compiled_artifact_burst;  // suppression
  } es_cache_artifact_rollup;
  struct {
    drops::Reason unaccounted;  // loss
  } es_drain;
  struct {
    drops::Reason ring_full;  // loss
    drops::Reason spool_full;  // loss
    drops::Reason spool_failed;  // loss
    drops::Reason spool_unreadable;  // loss
    drops::Reason oversize;  // loss
    drops::Reason delivery_loss_unreadable;  // analysis
    drops::Reason state_unsaved;  // analysis
    drops::Reason state_unreadable;  // analysis
  } es_extension;
  struct {
    drops::Reason org_path_kept;  // analysis
  } es_v1_noisy_file;
  struct {
    drops::Reason org_path_kept;  // analysis
  } es_v1_read_filter;
  struct {
    drops::Reason store_write_failed;  // analysis
    drops::Reason row_kind_not_enumerated;  // analysis
  } exec_confirm;
  struct {
    drops::Reason provider_name_chosen_by_process;  // analysis
  } exfil_suppressed;
  struct {
    drops::Reason anchor_not_in_peer_tree;  // analysis
    drops::Reason anchor_container_scoped_unchecked;  // analysis
  } hook_anchor_shadow;
  struct {
    drops::Reason anchor_not_in_peer_tree;  // loss
    drops::Reason anchor_peer_unknown;  // loss
  } hook_anchor_unvouched;
  struct {
    drops::Reason broker_persist_dropped;  // loss
    drops::Reason broker_persist_failed;  // loss
    drops::Reason broker_persist_diverged;  // loss
    drops::Reason approval_channel_saturated;  // loss
    drops::Reason approval_db_open_failed;  // loss
    drops::Reason approval_create_failed;  // loss
    drops::Reason approval_queue_full;  // loss
  } hook_approval_queue;
  struct {
    drops::Reason audit_db_absent;  // analysis
    drops::Reason audit_insert_failed;  // analysis
  } hook_audit_skipped;
  struct {
    drops::Reason session_id_not_anchor_shadow;  // analysis
    drops::Reason peer_untrusted;  // analysis
    drops::Reason peer_no_console;  // analysis
    drops::Reason bad_length;  // analysis
    drops::Reason short_body;  // analysis
    drops::Reason read_error;  // analysis
    drops::Reason malformed_json;  // analysis
    drops::Reason empty_tool_name;  // analysis
    drops::Reason field_invalid;  // analysis
    drops::Reason reserved_namespace;  // analysis
    drops::Reason container_no_session;  // analysis
    drops::Reason zero_parent_pid;  // analysis
    drops::Reason approval_wait_unserved;  // analysis
    drops::Reason approval_wait_malformed;  // analysis
  } hook_frame_rejected;
  struct {
    drops::Reason cut_by_client;  // truncation
  } hook_input_truncated;
  struct {
    drops::Reason narrative_tool;  // analysis
    drops::Reason post_phase;  // analysis
    drops::Reason no_anchor_pid;  // analysis
    drops::Reason no_declared_content;  // analysis
    drops::Reason proxy_link_present;  // analysis
    drops::Reason untagged_link_present;  // analysis
    drops::Reason causal_map_full;  // analysis
    drops::Reason declared_intent_skipped_pid_reused;  // analysis
    drops::Reason harness_alias_shared;  // analysis
    drops::Reason harness_alias_over_cap;  // analysis
    drops::Reason harness_alias_id_too_long;  // analysis
    drops::Reason session_from_drain;  // analysis
    drops::Reason session_unresolved;  // analysis
    drops::Reason session_promoted_since_admission;  // analysis
    drops::Reason session_from_drain_refused_reused;  // analysis
    drops::Reason harness_alias_skipped_owner_changed;  // analysis
  } hook_intent;
  struct {
    drops::Reason channel_full_head;  // loss
    drops::Reason channel_full_new;  // loss
    drops::Reason shutdown_residue;  // loss
    drops::Reason no_channel;  // loss
  } hook_intent_channel;
  struct {
    drops::Reason window_cut;  // truncation
    drops::Reason window_blanked;  // truncation
    drops::Reason mask_panic;  // truncation
  } hook_label_mask;
  struct {
    drops::Reason duplicate_finding;  // analysis
    drops::Reason rate_limited;  // analysis
    drops::Reason no_forwarder;  // analysis
  } hook_pack_evidence;
  struct {
    drops::Reason spare_instance_failed;  // analysis
  } hook_pipe;
  struct {
    drops::Reason sender_platform_unknown;  // analysis
    drops::Reason declared_platform_mismatch;  // analysis
    drops::Reason sender_untracked;  // analysis
    drops::Reason sender_is_host;  // analysis
    drops::Reason anchor_unvouched;  // analysis
    drops::Reason container_scoped;  // analysis
    drops::Reason anchor_recycled;  // analysis
    drops::Reason anchor_start_unknown;  // analysis
  } hook_platform;
  struct {
    drops::Reason capture_text_off;  // analysis
    drops::Reason capture_oversize;  // analysis
    drops::Reason capture_anchor_refuted;  // analysis
    drops::Reason capture_in_another_harness_session;  // analysis
    drops::Reason prompt_platform_unmeasured;  // analysis
    drops::Reason prompt_carried_elsewhere;  // analysis
    drops::Reason prompt_oversize;  // analysis
    drops::Reason model_refused;  // analysis
    drops::Reason prompt_absent;  // analysis
    drops::Reason prompt_capped;  // analysis
    drops::Reason prompt_in_another_harness_session;  // analysis
    drops::Reason prompt_anchor_refuted;  // analysis
    drops::Reason capture_text_truncated;  // truncation
    drops::Reason capture_classify_budget_spent;  // loss
    drops::Reason capture_unvouched_in_another_harness_session;  // loss
    drops::Reason capture_mask_panicked;  // loss
    drops::Reason mask_panicked;  // loss
    drops::Reason classify_budget_spent;  // loss
    drops::Reason prompt_unvouched_in_another_harness_session;  // loss
  } hook_prompt;
  struct {
    drops::Reason reply_platform_unmeasured;  // analysis
    drops::Reason reply_carried_elsewhere;  // analysis
    drops::Reason reply_oversize;  // analysis
    drops::Reason model_refused;  // analysis
    drops::Reason reply_absent;  // analysis
    drops::Reason reply_capped;  // analysis
    drops::Reason reply_anchor_refuted;  // analysis
    drops::Reason mask_panicked;  // loss
    drops::Reason classify_budget_spent;  // loss
  } hook_reply;
  struct {
    drops::Reason gap;  // analysis
  } hook_scope;
  struct {
    drops::Reason hook_words_mismatch;  // analysis
  } hook_words;
  struct {
    drops::Reason coalesced;  // analysis
    drops::Reason rate_limited;  // analysis
    drops::Reason no_rule_id;  // analysis
    drops::Reason no_forwarder;  // analysis
  } kernel_pack_evidence;
  struct {
    drops::Reason no_session_for_pid;  // loss
    drops::Reason no_session_for_pid_ip_only;  // loss
    drops::Reason session_ended_descendant_alive;  // analysis
    drops::Reason pid_postdates_session_end;  // analysis
  } ne_attribution_miss;
  struct {
    drops::Reason loopback_flow;  // analysis
    drops::Reason ip_only_untainted;  // analysis
    drops::Reason net_connect_duplicate;  // analysis
  } ne_filter_flow;
  struct {
    drops::Reason no_agent_ancestry;  // analysis
  } ne_out_of_scope;
  struct {
    drops::Reason relay_timeout;  // loss
  } ne_relay_miss;
  struct {
    drops::Reason scope_compiler_disabled;  // analysis
    drops::Reason rejected_by_catalog;  // analysis
    drops::Reason watch_mode_no_scope_compiler;  // analysis
  } org_sensitive_path;
  struct {
    drops::Reason watch_no_forwarder;  // loss
  } policy_flag;
  struct {
    drops::Reason proxy_tool_call_parked;  // analysis
    drops::Reason proxy_tool_call_parked_then_routed;  // analysis
    drops::Reason proxy_tool_call_parked_parent_own;  // analysis
    drops::Reason proxy_tool_call_parked_released_by_result;  // analysis
    drops::Reason proxy_tool_call_park_timeout;  // analysis
    drops::Reason proxy_tool_call_park_full;  // analysis
    drops::Reason proxy_tool_call_park_closed;  // analysis
    drops::Reason proxy_tool_call_park_duplicate;  // analysis
    drops::Reason proxy_tool_call_park_flushed_at_shutdown;  // analysis
    drops::Reason proxy_tool_call_released_inline;  // analysis
    drops::Reason hook_tool_use_evicted;  // analysis
    drops::Reason hook_routed;  // analysis
    drops::Reason spawned_from_hook;  // analysis
    drops::Reason no_parent_session;  // analysis
    drops::Reason detector_spawn_superseded;  // analysis
    drops::Reason proxy_tool_call_routed;  // analysis
    drops::Reason llm_request_routed;  // analysis
    drops::Reason llm_request_ambiguous;  // analysis
    drops::Reason llm_request_routed_past_unregistered;  // analysis
    drops::Reason llm_tool_results_routed;  // analysis
    drops::Reason evicted_child;  // analysis
    drops::Reason evicted_tool_use;  // analysis
    drops::Reason untyped_agent_kept_on_parent;  // analysis
    drops::Reason refuted_anchor_kept_on_parent;  // analysis
    drops::Reason lone_narrative_kept_on_parent;  // analysis
    drops::Reason unmeasured_platform_kept_on_parent;  // analysis
    drops::Reason agent_id_too_long_kept_on_parent;  // analysis
    drops::Reason tool_use_id_too_long_not_noted;  // analysis
    drops::Reason detector_spawn_kept;  // analysis
    drops::Reason evicted_agent_aware_mark;  // analysis
    drops::Reason detector_spawn_yields_to_hooks;  // analysis
    drops::Reason detector_spawn_yields_to_hooks_by_version;  // analysis
    drops::Reason evicted_hook_frame_mark;  // analysis
    drops::Reason evicted_agent_id_binary;  // analysis
    drops::Reason proxy_tool_call_release_panic;  // loss
  } subagent_route;
  struct {
    drops::Reason duplicate_finding;  // analysis
  } subproc_emit_dedup;
  struct {
    drops::Reason queue_full;  // loss
  } telemetry;
  struct {
    drops::Reason no_matching_tool_use;  // loss
  } tool_result_backfill;
  struct {
    drops::Reason already_backfilled;  // analysis
  } tool_result_duplicate;
};

// One kind of conversation text a hook event can carry, and the reason
// recorded for each way that text can be lost. An invalid (default) Reason
// means the lane has no such loss.
struct TextCaptureLane {
  std::string lane;
  std::string tool_name;    // narrative hook tool name
  std::string action_type;  // cloud action type
  std::string id_suffix;    // appended to the event id
  std::set<std::string> captured_platforms;          // the hook lane captures their text
  std::set<std::string> carried_elsewhere_platforms;  // another lane carries it
  bool prompt = false;
  drops::Reason in_another_harness_session;
  drops::Reason unvouched_in_another_harness_session;
  drops::Reason anchor_refuted;
  drops::Reason platform_unmeasured;
  drops::Reason carried_elsewhere;
  drops::Reason absent;
  drops::Reason oversize;
  drops::Reason capped;
  drops::Reason model_refused;
  drops::Reason mask_panicked;
  drops::Reason classify_budget_spent;
};

// A permitted row kind of the exec-confirm ledger.
struct ExecConfirmRowKind {
  std::string outcome;
  std::string reason;
  std::vector<std::string> via;
};

// A class of tool calls the hook could not have the daemon evaluate.
struct UnevaluatedCallClass {
  std::string short_label;
  std::string explanation;
  std::string summary;
  std::string glossary;  // explanation, " — ", summary
};

struct PackageTables {
  MainDropReasons drops;
  // Every reason above, in declaration order (for accounting and tests).
  std::vector<const drops::Reason*> all_drop_reasons;

  // Hook intake: the reason for each frame rejection code; entry 0 is empty.
  std::array<drops::Reason, 16> frame_rejection;
  // "prompt", "prompt (sidecar)", "reply", in this order.
  std::vector<TextCaptureLane> capture_lanes;

  // Allowed values of enumerated configuration keys.
  std::map<std::string, std::vector<std::string>> config_enum_values;
  // The hook listener's default socket (the hook pipe on the Windows build).
  std::string hook_socket_default;
  std::string adopted_pack_file;  // "policy-pack-adopted.wire6.json"
  std::vector<ExecConfirmRowKind> exec_confirm_row_kinds;
  // Action-record vocabularies and the position of each value.
  std::vector<std::string> capability_classes;
  std::map<std::string, int> capability_index;
  std::vector<std::string> sensitivity_levels;
  std::map<std::string, int> sensitivity_index;
  std::set<std::string> shell_tool_names;
  std::map<std::string, std::string> approval_hook_events;  // platform → hook event
  std::set<std::string> narrative_tool_names;
  std::map<std::string, std::string> codex_approval_unavailable;  // cause → message
  std::set<std::string> coverage_tools;                            // besides the "mcp__" prefix
  std::unique_ptr<RE2> coverage_tool_pattern;
  std::vector<std::string> hook_coverage_platforms;  // sorted
  std::unique_ptr<RE2> hook_version_label;
  std::set<std::string> bare_reply_fillers;
  std::map<std::string, int> bare_reply_ranks;
  std::set<std::string> session_write_tools;
  std::map<std::string, UnevaluatedCallClass> unevaluated_call_classes;
  std::array<std::uint8_t, 16> hook_correlation_namespace{};
  std::array<std::uint8_t, 16> subagent_spawn_namespace{};

  // Hook command strings of the agents' hook settings.
  std::string hook_binary;
  std::string hook_binary_quoted;  // single-quoted for /bin/sh
  std::string claude_hook_command;
  std::string cursor_hook_command;
  std::string codex_hook_command;
  // Hook-command patterns: does an agent's hook command still pass the verdict back?
  struct HookCommandPatterns {
    std::unique_ptr<RE2> transparent_prefix_func;   // name()
    std::unique_ptr<RE2> transparent_prefix_paren;  // ...)
    std::unique_ptr<RE2> command_substitution;
    std::unique_ptr<RE2> hook_in_substitution;
    std::unique_ptr<RE2> stderr_merged;
    std::unique_ptr<RE2> backgrounded;
    std::unique_ptr<RE2> exec_redirect;
    std::unique_ptr<RE2> output_redirect;
    std::unique_ptr<RE2> exit_zero_line;
    std::unique_ptr<RE2> exit_zero_tail;
    std::unique_ptr<RE2> hook_output_piped;
  } hook_command;
  std::map<std::string, std::string> dropin_env_never_set;  // key → note
  std::map<std::string, std::string> ship_path_hook_binary;  // writer → hook program path
  std::map<std::string, std::string> codewhale_hook_entries;  // event → entry name
  std::set<std::string> grok_build_hook_os;

  // Log throttles: process-incarnation registry faults (60 s) and
  // unaccounted endpoint drain events (1 s).
  std::unique_ptr<logthrottle::Throttle> incarnation_registry_fault_log;
  std::unique_ptr<logthrottle::Throttle> unaccounted_drain_log;
  std::unique_ptr<RE2> coalescer_value_shown;

  std::string machine_config_path;
  std::unique_ptr<RE2> tenant_pin_line;  // group 1: the value
  std::unique_ptr<RE2> package_name;
  std::map<std::string, std::set<std::string>> sysext_uninstall_commands;  // command → first arguments
  std::set<std::string> spool_loss_layers;
  std::set<std::string> hook_socket_layers;
  std::set<std::string> policy_report_file_tools;
  std::chrono::system_clock::time_point approval_class_cutover;
  std::unique_ptr<RE2> run_mode_digest;
  std::unique_ptr<RE2> sidecar_hook_option;
  std::unique_ptr<RE2> topology_name;
  std::array<std::uint8_t, 4> oversize_sidecar_header{};
};

// Builds the tables on the first call and returns them; later calls return
// the same tables. Declares every drop reason above: a conflicting
// declaration, a pattern or a UUID that does not parse stops the program with
// the component's message. The hook program's path is read from paths here.
const PackageTables& InitPackageTables();

// The tables; InitPackageTables must have run.
const PackageTables& Tables();

// The reason of a frame rejection code; the invalid reason for 0 and codes of
// 16 or more (drop accounting counts it as unclassified).
const drops::Reason& FrameRejectionReason(int code);

// The position of a value in its vocabulary, or -1.
int CapabilityIndex(std::string_view cls);
int SensitivityIndex(std::string_view level);

// Whether a Claude Code hook event of this tool counts for hook coverage.
bool ClaudeCoverageTool(std::string_view tool);

// Whether outcome/reason/via is one of the exec-confirm ledger's row kinds,
// and the line logged (with the writer's name) for one that is not.
bool ExecConfirmRowKindAllowed(std::string_view outcome, std::string_view reason, std::string_view via);
std::string ExecConfirmOutsideMessage(std::string_view writer, std::string_view outcome, std::string_view reason,
                                      std::string_view via);

// A coalescer configuration value as a log line may show it: the value when
// it is empty or a short word or number, else "<N bytes, not shown>".
std::string ShowCoalescerValue(std::string_view value);

// "class unknown (rows before 2026-10-15)" for rows older than the cut-over,
// else "class unknown (no class recorded)".
std::string ApprovalClassUnknownText(std::chrono::system_clock::time_point row_time);

}  // namespace tovra::daemon
