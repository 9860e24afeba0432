#include "internal/daemon/package_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/divergence/own_hook.h"
#include "internal/drops/registry.h"
#include "internal/paths/paths.h"
#include "internal/textfmt/quote.h"

namespace tovra::daemon {
namespace {

const PackageTables* g_tables = nullptr;

[[noreturn]] void StartupFailure(const std::string& message) {
  std::fprintf(stderr, "tovra: package tables: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::unique_ptr<RE2> MustCompile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) StartupFailure(fmt::format("pattern {}: {}", textfmt::QuoteText(pattern), re->error()));
  return re;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::array<std::uint8_t, 16> MustParseUUID(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  bool ok = text.size() == 36;
  std::size_t j = 0;
  for (std::size_t i = 0; ok && i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = text[i] == '-';
      ++i;
      continue;
    }
    const int hi = i + 1 < text.size() ? HexValue(text[i]) : -1;
    const int lo = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    ok = hi >= 0 && lo >= 0 && j < out.size();
    if (ok) out[j++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (!ok || j != out.size()) StartupFailure(fmt::format("invalid UUID {}", textfmt::QuoteText(text)));
  return out;
}

MainDropReasons DeclareDropReasons() {
  MainDropReasons r;
  r.agentident.track_root_extension_lacks_capability = drops::Analysis("agentident", "track_root_extension_lacks_capability");
  r.agentident.track_root_send_failed = drops::Analysis("agentident", "track_root_send_failed");
  r.claimcheck.uploader_disabled = drops::Truncation("claimcheck", "uploader_disabled");
  r.classify.mask_fail_closed = drops::Truncation("classify", "mask_fail_closed");
  r.classify.secret_span_miss = drops::Truncation("classify", "secret_span_miss");
  r.classify.mask_zero_width_candidate = drops::Truncation("classify", "mask_zero_width_candidate");
  r.classify.findings_truncated = drops::Truncation("classify", "findings_truncated");
  r.divergence_emit_dedup.duplicate_finding = drops::Analysis("divergence_emit_dedup", "duplicate_finding");
  r.es_cache_artifact_rollup.compiled_artifact_burst = drops::Suppression("es_cache_artifact_rollup", "compiled_artifact_burst");
  r.es_drain.unaccounted = drops::Loss("es_drain", "unaccounted");
  r.es_extension.ring_full = drops::Loss("es_extension", "ring_full");
  r.es_extension.spool_full = drops::Loss("es_extension", "spool_full");
  r.es_extension.spool_failed = drops::Loss("es_extension", "spool_failed");
  r.es_extension.spool_unreadable = drops::Loss("es_extension", "spool_unreadable");
  r.es_extension.oversize = drops::Loss("es_extension", "oversize");
  r.es_extension.delivery_loss_unreadable = drops::Analysis("es_extension", "delivery_loss_unreadable");
  r.es_extension.state_unsaved = drops::Analysis("es_extension", "state_unsaved");
  r.es_extension.state_unreadable = drops::Analysis("es_extension", "state_unreadable");
  r.es_v1_noisy_file.org_path_kept = drops::Analysis("es_v1_noisy_file", "org_path_kept");
  r.es_v1_read_filter.org_path_kept = drops::Analysis("es_v1_read_filter", "org_path_kept");
  r.exec_confirm.store_write_failed = drops::Analysis("exec_confirm", "store_write_failed");
  r.exec_confirm.row_kind_not_enumerated = drops::Analysis("exec_confirm", "row_kind_not_enumerated");
  r.exfil_suppressed.provider_name_chosen_by_process = drops::Analysis("exfil_suppressed", "provider_name_chosen_by_process");
  r.hook_anchor_shadow.anchor_not_in_peer_tree = drops::Analysis("hook_anchor_shadow", "anchor_not_in_peer_tree", "anchor_peer_unknown", "anchor_peer_unsupported_platform");
  r.hook_anchor_shadow.anchor_container_scoped_unchecked = drops::Analysis("hook_anchor_shadow", "anchor_container_scoped_unchecked");
  r.hook_anchor_unvouched.anchor_not_in_peer_tree = drops::Loss("hook_anchor_unvouched", "anchor_not_in_peer_tree");
  r.hook_anchor_unvouched.anchor_peer_unknown = drops::Loss("hook_anchor_unvouched", "anchor_peer_unknown");
  r.hook_approval_queue.broker_persist_dropped = drops::Loss("hook_approval_queue", "broker_persist_dropped");
  r.hook_approval_queue.broker_persist_failed = drops::Loss("hook_approval_queue", "broker_persist_failed");
  r.hook_approval_queue.broker_persist_diverged = drops::Loss("hook_approval_queue", "broker_persist_diverged");
  r.hook_approval_queue.approval_channel_saturated = drops::Loss("hook_approval_queue", "approval_channel_saturated");
  r.hook_approval_queue.approval_db_open_failed = drops::Loss("hook_approval_queue", "approval_db_open_failed");
  r.hook_approval_queue.approval_create_failed = drops::Loss("hook_approval_queue", "approval_create_failed");
  r.hook_approval_queue.approval_queue_full = drops::Loss("hook_approval_queue", "approval_queue_full");
  r.hook_audit_skipped.audit_db_absent = drops::Analysis("hook_audit_skipped", "audit_db_absent");
  r.hook_audit_skipped.audit_insert_failed = drops::Analysis("hook_audit_skipped", "audit_insert_failed");
  r.hook_frame_rejected.session_id_not_anchor_shadow = drops::Analysis("hook_frame_rejected", "session_id_not_anchor_shadow");
  r.hook_frame_rejected.peer_untrusted = drops::Analysis("hook_frame_rejected", "peer_untrusted");
  r.hook_frame_rejected.peer_no_console = drops::Analysis("hook_frame_rejected", "peer_no_console");
  r.hook_frame_rejected.bad_length = drops::Analysis("hook_frame_rejected", "bad_length");
  r.hook_frame_rejected.short_body = drops::Analysis("hook_frame_rejected", "short_body");
  r.hook_frame_rejected.read_error = drops::Analysis("hook_frame_rejected", "read_error");
  r.hook_frame_rejected.malformed_json = drops::Analysis("hook_frame_rejected", "malformed_json");
  r.hook_frame_rejected.empty_tool_name = drops::Analysis("hook_frame_rejected", "empty_tool_name");
  r.hook_frame_rejected.field_invalid = drops::Analysis("hook_frame_rejected", "field_invalid");
  r.hook_frame_rejected.reserved_namespace = drops::Analysis("hook_frame_rejected", "reserved_namespace");
  r.hook_frame_rejected.container_no_session = drops::Analysis("hook_frame_rejected", "container_no_session");
  r.hook_frame_rejected.zero_parent_pid = drops::Analysis("hook_frame_rejected", "zero_parent_pid");
  r.hook_frame_rejected.approval_wait_unserved = drops::Analysis("hook_frame_rejected", "approval_wait_unserved");
  r.hook_frame_rejected.approval_wait_malformed = drops::Analysis("hook_frame_rejected", "approval_wait_malformed");
  r.hook_input_truncated.cut_by_client = drops::Truncation("hook_input_truncated", "cut_by_client");
  r.hook_intent.narrative_tool = drops::Analysis("hook_intent", "narrative_tool");
  r.hook_intent.post_phase = drops::Analysis("hook_intent", "post_phase");
  r.hook_intent.no_anchor_pid = drops::Analysis("hook_intent", "no_anchor_pid");
  r.hook_intent.no_declared_content = drops::Analysis("hook_intent", "no_declared_content");
  r.hook_intent.proxy_link_present = drops::Analysis("hook_intent", "proxy_link_present");
  r.hook_intent.untagged_link_present = drops::Analysis("hook_intent", "untagged_link_present");
  r.hook_intent.causal_map_full = drops::Analysis("hook_intent", "causal_map_full");
  r.hook_intent.declared_intent_skipped_pid_reused = drops::Analysis("hook_intent", "declared_intent_skipped_pid_reused");
  r.hook_intent.harness_alias_shared = drops::Analysis("hook_intent", "harness_alias_shared");
  r.hook_intent.harness_alias_over_cap = drops::Analysis("hook_intent", "harness_alias_over_cap");
  r.hook_intent.harness_alias_id_too_long = drops::Analysis("hook_intent", "harness_alias_id_too_long");
  r.hook_intent.session_from_drain = drops::Analysis("hook_intent", "session_from_drain");
  r.hook_intent.session_unresolved = drops::Analysis("hook_intent", "session_unresolved");
  r.hook_intent.session_promoted_since_admission = drops::Analysis("hook_intent", "session_promoted_since_admission");
  r.hook_intent.session_from_drain_refused_reused = drops::Analysis("hook_intent", "session_from_drain_refused_reused");
  r.hook_intent.harness_alias_skipped_owner_changed = drops::Analysis("hook_intent", "harness_alias_skipped_owner_changed");
  r.hook_intent_channel.channel_full_head = drops::Loss("hook_intent_channel", "channel_full_head");
  r.hook_intent_channel.channel_full_new = drops::Loss("hook_intent_channel", "channel_full_new");
  r.hook_intent_channel.shutdown_residue = drops::Loss("hook_intent_channel", "shutdown_residue");
  r.hook_intent_channel.no_channel = drops::Loss("hook_intent_channel", "no_channel");
  r.hook_label_mask.window_cut = drops::Truncation("hook_label_mask", "window_cut");
  r.hook_label_mask.window_blanked = drops::Truncation("hook_label_mask", "window_blanked");
  r.hook_label_mask.mask_panic = drops::Truncation("hook_label_mask", "mask_panic");
  r.hook_pack_evidence.duplicate_finding = drops::Analysis("hook_pack_evidence", "duplicate_finding");
  r.hook_pack_evidence.rate_limited = drops::Analysis("hook_pack_evidence", "rate_limited");
  r.hook_pack_evidence.no_forwarder = drops::Analysis("hook_pack_evidence", "no_forwarder");
  r.hook_pipe.spare_instance_failed = drops::Analysis("hook_pipe", "spare_instance_failed");
  r.hook_platform.sender_platform_unknown = drops::Analysis("hook_platform", "sender_platform_unknown");
  r.hook_platform.declared_platform_mismatch = drops::Analysis("hook_platform", "declared_platform_mismatch");
  r.hook_platform.sender_untracked = drops::Analysis("hook_platform", "sender_untracked");
  r.hook_platform.sender_is_host = drops::Analysis("hook_platform", "sender_is_host");
  r.hook_platform.anchor_unvouched = drops::Analysis("hook_platform", "anchor_unvouched");
  r.hook_platform.container_scoped = drops::Analysis("hook_platform", "container_scoped");
  r.hook_platform.anchor_recycled = drops::Analysis("hook_platform", "anchor_recycled");
  r.hook_platform.anchor_start_unknown = drops::Analysis("hook_platform", "anchor_start_unknown");
  r.hook_prompt.capture_text_off = drops::Analysis("hook_prompt", "capture_text_off");
  r.hook_prompt.capture_oversize = drops::Analysis("hook_prompt", "capture_oversize");
  r.hook_prompt.capture_anchor_refuted = drops::Analysis("hook_prompt", "capture_anchor_refuted");
  r.hook_prompt.capture_in_another_harness_session = drops::Analysis("hook_prompt", "capture_in_another_harness_session");
  r.hook_prompt.prompt_platform_unmeasured = drops::Analysis("hook_prompt", "prompt_platform_unmeasured");
  r.hook_prompt.prompt_carried_elsewhere = drops::Analysis("hook_prompt", "prompt_carried_elsewhere");
  r.hook_prompt.prompt_oversize = drops::Analysis("hook_prompt", "prompt_oversize");
  r.hook_prompt.model_refused = drops::Analysis("hook_prompt", "model_refused");
  r.hook_prompt.prompt_absent = drops::Analysis("hook_prompt", "prompt_absent");
  r.hook_prompt.prompt_capped = drops::Analysis("hook_prompt", "prompt_capped");
  r.hook_prompt.prompt_in_another_harness_session = drops::Analysis("hook_prompt", "prompt_in_another_harness_session");
  r.hook_prompt.prompt_anchor_refuted = drops::Analysis("hook_prompt", "prompt_anchor_refuted");
  r.hook_prompt.capture_text_truncated = drops::Truncation("hook_prompt", "capture_text_truncated");
  r.hook_prompt.capture_classify_budget_spent = drops::Loss("hook_prompt", "capture_classify_budget_spent");
  r.hook_prompt.capture_unvouched_in_another_harness_session = drops::Loss("hook_prompt", "capture_unvouched_in_another_harness_session");
  r.hook_prompt.capture_mask_panicked = drops::Loss("hook_prompt", "capture_mask_panicked");
  r.hook_prompt.mask_panicked = drops::Loss("hook_prompt", "mask_panicked");
  r.hook_prompt.classify_budget_spent = drops::Loss("hook_prompt", "classify_budget_spent");
  r.hook_prompt.prompt_unvouched_in_another_harness_session = drops::Loss("hook_prompt", "prompt_unvouched_in_another_harness_session");
  r.hook_reply.reply_platform_unmeasured = drops::Analysis("hook_reply", "reply_platform_unmeasured");
  r.hook_reply.reply_carried_elsewhere = drops::Analysis("hook_reply", "reply_carried_elsewhere");
  r.hook_reply.reply_oversize = drops::Analysis("hook_reply", "reply_oversize");
  r.hook_reply.model_refused = drops::Analysis("hook_reply", "model_refused");
  r.hook_reply.reply_absent = drops::Analysis("hook_reply", "reply_absent");
  r.hook_reply.reply_capped = drops::Analysis("hook_reply", "reply_capped");
  r.hook_reply.reply_anchor_refuted = drops::Analysis("hook_reply", "reply_anchor_refuted");
  r.hook_reply.mask_panicked = drops::Loss("hook_reply", "mask_panicked");
  r.hook_reply.classify_budget_spent = drops::Loss("hook_reply", "classify_budget_spent");
  r.hook_scope.gap = drops::Analysis("hook_scope", "gap", "no_tracker", "no_tool", "narrative_tool", "no_session", "empty_tool_input", "tool_input_unparsed", "unmapped_tool", "records_unmapped", "input_not_fully_examined");
  r.hook_words.hook_words_mismatch = drops::Analysis("hook_words", "hook_words_mismatch");
  r.kernel_pack_evidence.coalesced = drops::Analysis("kernel_pack_evidence", "coalesced");
  r.kernel_pack_evidence.rate_limited = drops::Analysis("kernel_pack_evidence", "rate_limited");
  r.kernel_pack_evidence.no_rule_id = drops::Analysis("kernel_pack_evidence", "no_rule_id");
  r.kernel_pack_evidence.no_forwarder = drops::Analysis("kernel_pack_evidence", "no_forwarder");
  r.ne_attribution_miss.no_session_for_pid = drops::Loss("ne_attribution_miss", "no_session_for_pid");
  r.ne_attribution_miss.no_session_for_pid_ip_only = drops::Loss("ne_attribution_miss", "no_session_for_pid_ip_only");
  r.ne_attribution_miss.session_ended_descendant_alive = drops::Analysis("ne_attribution_miss", "session_ended_descendant_alive");
  r.ne_attribution_miss.pid_postdates_session_end = drops::Analysis("ne_attribution_miss", "pid_postdates_session_end");
  r.ne_filter_flow.loopback_flow = drops::Analysis("ne_filter_flow", "loopback_flow");
  r.ne_filter_flow.ip_only_untainted = drops::Analysis("ne_filter_flow", "ip_only_untainted");
  r.ne_filter_flow.net_connect_duplicate = drops::Analysis("ne_filter_flow", "net_connect_duplicate");
  r.ne_out_of_scope.no_agent_ancestry = drops::Analysis("ne_out_of_scope", "no_agent_ancestry");
  r.ne_relay_miss.relay_timeout = drops::Loss("ne_relay_miss", "relay_timeout", "daemon_down");
  r.org_sensitive_path.scope_compiler_disabled = drops::Analysis("org_sensitive_path", "scope_compiler_disabled");
  r.org_sensitive_path.rejected_by_catalog = drops::Analysis("org_sensitive_path", "rejected_by_catalog");
  r.org_sensitive_path.watch_mode_no_scope_compiler = drops::Analysis("org_sensitive_path", "watch_mode_no_scope_compiler");
  r.policy_flag.watch_no_forwarder = drops::Loss("policy_flag", "watch_no_forwarder");
  r.subagent_route.proxy_tool_call_parked = drops::Analysis("subagent_route", "proxy_tool_call_parked");
  r.subagent_route.proxy_tool_call_parked_then_routed = drops::Analysis("subagent_route", "proxy_tool_call_parked_then_routed");
  r.subagent_route.proxy_tool_call_parked_parent_own = drops::Analysis("subagent_route", "proxy_tool_call_parked_parent_own");
  r.subagent_route.proxy_tool_call_parked_released_by_result = drops::Analysis("subagent_route", "proxy_tool_call_parked_released_by_result");
  r.subagent_route.proxy_tool_call_park_timeout = drops::Analysis("subagent_route", "proxy_tool_call_park_timeout");
  r.subagent_route.proxy_tool_call_park_full = drops::Analysis("subagent_route", "proxy_tool_call_park_full");
  r.subagent_route.proxy_tool_call_park_closed = drops::Analysis("subagent_route", "proxy_tool_call_park_closed");
  r.subagent_route.proxy_tool_call_park_duplicate = drops::Analysis("subagent_route", "proxy_tool_call_park_duplicate");
  r.subagent_route.proxy_tool_call_park_flushed_at_shutdown = drops::Analysis("subagent_route", "proxy_tool_call_park_flushed_at_shutdown");
  r.subagent_route.proxy_tool_call_released_inline = drops::Analysis("subagent_route", "proxy_tool_call_released_inline");
  r.subagent_route.hook_tool_use_evicted = drops::Analysis("subagent_route", "hook_tool_use_evicted");
  r.subagent_route.hook_routed = drops::Analysis("subagent_route", "hook_routed");
  r.subagent_route.spawned_from_hook = drops::Analysis("subagent_route", "spawned_from_hook");
  r.subagent_route.no_parent_session = drops::Analysis("subagent_route", "no_parent_session");
  r.subagent_route.detector_spawn_superseded = drops::Analysis("subagent_route", "detector_spawn_superseded");
  r.subagent_route.proxy_tool_call_routed = drops::Analysis("subagent_route", "proxy_tool_call_routed");
  r.subagent_route.llm_request_routed = drops::Analysis("subagent_route", "llm_request_routed");
  r.subagent_route.llm_request_ambiguous = drops::Analysis("subagent_route", "llm_request_ambiguous");
  r.subagent_route.llm_request_routed_past_unregistered = drops::Analysis("subagent_route", "llm_request_routed_past_unregistered");
  r.subagent_route.llm_tool_results_routed = drops::Analysis("subagent_route", "llm_tool_results_routed");
  r.subagent_route.evicted_child = drops::Analysis("subagent_route", "evicted_child");
  r.subagent_route.evicted_tool_use = drops::Analysis("subagent_route", "evicted_tool_use");
  r.subagent_route.untyped_agent_kept_on_parent = drops::Analysis("subagent_route", "untyped_agent_kept_on_parent");
  r.subagent_route.refuted_anchor_kept_on_parent = drops::Analysis("subagent_route", "refuted_anchor_kept_on_parent");
  r.subagent_route.lone_narrative_kept_on_parent = drops::Analysis("subagent_route", "lone_narrative_kept_on_parent");
  r.subagent_route.unmeasured_platform_kept_on_parent = drops::Analysis("subagent_route", "unmeasured_platform_kept_on_parent");
  r.subagent_route.agent_id_too_long_kept_on_parent = drops::Analysis("subagent_route", "agent_id_too_long_kept_on_parent");
  r.subagent_route.tool_use_id_too_long_not_noted = drops::Analysis("subagent_route", "tool_use_id_too_long_not_noted");
  r.subagent_route.detector_spawn_kept = drops::Analysis("subagent_route", "detector_spawn_kept");
  r.subagent_route.evicted_agent_aware_mark = drops::Analysis("subagent_route", "evicted_agent_aware_mark");
  r.subagent_route.detector_spawn_yields_to_hooks = drops::Analysis("subagent_route", "detector_spawn_yields_to_hooks");
  r.subagent_route.detector_spawn_yields_to_hooks_by_version = drops::Analysis("subagent_route", "detector_spawn_yields_to_hooks_by_version");
  r.subagent_route.evicted_hook_frame_mark = drops::Analysis("subagent_route", "evicted_hook_frame_mark");
  r.subagent_route.evicted_agent_id_binary = drops::Analysis("subagent_route", "evicted_agent_id_binary");
  r.subagent_route.proxy_tool_call_release_panic = drops::Loss("subagent_route", "proxy_tool_call_release_panic");
  r.subproc_emit_dedup.duplicate_finding = drops::Analysis("subproc_emit_dedup", "duplicate_finding");
  r.telemetry.queue_full = drops::Loss("telemetry", "queue_full");
  r.tool_result_backfill.no_matching_tool_use = drops::Loss("tool_result_backfill", "no_matching_tool_use");
  r.tool_result_duplicate.already_backfilled = drops::Analysis("tool_result_duplicate", "already_backfilled");
  return r;
}

void BuildCaptureLanes(PackageTables& t) {
  const auto& p = t.drops.hook_prompt;
  const auto& r = t.drops.hook_reply;
  TextCaptureLane prompt;
  prompt.lane = "prompt";
  prompt.tool_name = "agent:UserPrompt";
  prompt.action_type = "LLM_USER_PROMPT";
  prompt.id_suffix = ":user-prompt";
  prompt.captured_platforms = {"cursor", "codex"};
  prompt.carried_elsewhere_platforms = {"claude-code"};
  prompt.prompt = true;
  prompt.in_another_harness_session = p.prompt_in_another_harness_session;
  prompt.unvouched_in_another_harness_session = p.prompt_unvouched_in_another_harness_session;
  prompt.anchor_refuted = p.prompt_anchor_refuted;
  prompt.platform_unmeasured = p.prompt_platform_unmeasured;
  prompt.carried_elsewhere = p.prompt_carried_elsewhere;
  prompt.absent = p.prompt_absent;
  prompt.oversize = p.prompt_oversize;
  prompt.capped = p.prompt_capped;
  prompt.model_refused = p.model_refused;
  prompt.mask_panicked = p.mask_panicked;
  prompt.classify_budget_spent = p.classify_budget_spent;

  TextCaptureLane sidecar = prompt;
  sidecar.lane = "prompt (sidecar)";
  sidecar.mask_panicked = p.capture_mask_panicked;

  TextCaptureLane reply;
  reply.lane = "reply";
  reply.tool_name = "agent:Response";
  reply.action_type = "LLM_ASSISTANT_TEXT";
  reply.id_suffix = ":assistant-text";
  reply.captured_platforms = {"codex", "cursor"};
  reply.carried_elsewhere_platforms = {"claude-code"};
  reply.prompt = false;
  reply.anchor_refuted = r.reply_anchor_refuted;
  reply.platform_unmeasured = r.reply_platform_unmeasured;
  reply.carried_elsewhere = r.reply_carried_elsewhere;
  reply.absent = r.reply_absent;
  reply.oversize = r.reply_oversize;
  reply.capped = r.reply_capped;
  reply.model_refused = r.model_refused;
  reply.mask_panicked = r.mask_panicked;
  reply.classify_budget_spent = r.classify_budget_spent;

  t.capture_lanes = {std::move(prompt), std::move(sidecar), std::move(reply)};
}

void BuildExecConfirmRowKinds(PackageTables& t) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"pending", ""},
      {"exec-confirmed", "literal"},
      {"exec-confirmed", "shell_text"},
      {"exec-confirmed", "shell_word"},
      {"exec-cleared", "clean_miss"},
      {"unconfirmed", "interpreter_inline"},
      {"unconfirmed", "identity_mismatch"},
      {"unconfirmed", "identity_unavailable"},
      {"unconfirmed", "argv_missing"},
      {"unconfirmed", "argv_truncated"},
      {"unconfirmed", "argv_mask_failed_closed"},
      {"unconfirmed", "matched_token_masked"},
      {"unconfirmed", "not_applicable"},
      {"unconfirmed", "no_exec_in_window"},
      {"unconfirmed", "anchor_pid_reused"},
      {"unconfirmed", "anchor_exited"},
      {"unconfirmed", "anchor_unknown_to_registry"},
      {"unconfirmed", "no_anchor_pid"},
      {"unconfirmed", "pack_changed"},
      {"unconfirmed", "rule_not_in_active_pack"},
      {"unconfirmed", "pending_cap"},
      {"unconfirmed", "unconfirmed: argument hidden; no execution visibility on this OS"},
  };
  for (const auto& [outcome, reason] : rows) {
    std::vector<std::string> via{""};
    if ((outcome == "exec-confirmed" && reason == "literal") || outcome == "exec-cleared" ||
        (outcome == "unconfirmed" && reason == "interpreter_inline")) {
      via = {"name", "identity"};
    } else if ((outcome == "exec-confirmed" && (reason == "shell_text" || reason == "shell_word")) ||
               (outcome == "unconfirmed" && (reason == "identity_mismatch" || reason == "identity_unavailable"))) {
      via = {"name"};
    }
    t.exec_confirm_row_kinds.push_back({outcome, reason, std::move(via)});
  }
}

void BuildHookCommands(PackageTables& t) {
  t.hook_binary = paths::TovraHookBinary();
  t.hook_binary_quoted = divergence::HookCommandToken(t.hook_binary);
  t.claude_hook_command = t.hook_binary_quoted + " --claude --enforce";
  t.cursor_hook_command = t.hook_binary_quoted + " --cursor";
  t.codex_hook_command = t.hook_binary_quoted + " --claude --platform codex --enforce";

  const std::string name = RE2::QuoteMeta("tovra-hook");
  auto& h = t.hook_command;
  h.transparent_prefix_func = MustCompile(R"(^[A-Za-z_][A-Za-z0-9_]*\(\)$)");
  h.transparent_prefix_paren = MustCompile(R"(^[^()]+\)$)");
  h.command_substitution = MustCompile(R"(\$\(|`)");
  h.hook_in_substitution = MustCompile(R"(\$\([^)]*)" + name + "|`[^`]*" + name);
  h.stderr_merged = MustCompile(R"((?:^|\s)2>&1)");
  h.backgrounded = MustCompile(R"((?:[^&>]|^)&\s*(?:#.*)?$)");
  h.exec_redirect = MustCompile(R"((?m)^\s*exec\s+(?:1?>>?|&>)\s*\S)");
  h.output_redirect = MustCompile(R"((?:^|\s)(?:1?>>?|&>|1>&)\s*\S)");
  h.exit_zero_line = MustCompile(R"((?m)^\s*exit\s+0\s*(?:#.*)?$)");
  h.exit_zero_tail = MustCompile(R"((?:;|\|\|)\s*(?:exit\s+0|true)\s*(?:#.*)?$)");
  h.hook_output_piped = MustCompile(name + R"([^|\n]*\|)");

  for (std::string_view writer : {"codebuddy", "codewhale", "copilot-cli", "grok-build", "grok-cli", "hermes-agent",
                                  "kimi-code", "letta-code", "mistral-vibe", "openhands", "qwen-code"}) {
    t.ship_path_hook_binary[std::string(writer)] = t.hook_binary;
  }
}

void BuildUnevaluatedCallClasses(PackageTables& t) {
  struct Row {
    std::string_view cls, label, explanation, summary;
  };
  const std::array<Row, 3> rows{{
      {"dead_socket", "daemon unreachable",
       "The hook could not reach the daemon's hook socket, so the call ran without a verdict.",
       "no daemon answered the hook"},
      {"expiry", "verdict expired",
       "The daemon's verdict did not arrive within the hook's verdict timeout of 300ms, so the call ran without it.",
       "the verdict came too late"},
      {"refused_frame", "frame refused",
       "The daemon refused the hook's frame as malformed or untrusted, so the call was not evaluated.",
       "the daemon refused the hook's frame"},
  }};
  for (const Row& r : rows) {
    t.unevaluated_call_classes[std::string(r.cls)] = {
        std::string(r.label), std::string(r.explanation), std::string(r.summary),
        std::string(r.explanation) + " \u2014 " + std::string(r.summary)};
  }
}

PackageTables* Build() {
  auto* t = new PackageTables();
  t->drops = DeclareDropReasons();
  const MainDropReasons& d = t->drops;
  t->all_drop_reasons = {
      &d.agentident.track_root_extension_lacks_capability, &d.agentident.track_root_send_failed,
      &d.claimcheck.uploader_disabled, &d.classify.mask_fail_closed, &d.classify.secret_span_miss,
      &d.classify.mask_zero_width_candidate, &d.classify.findings_truncated,
      &d.divergence_emit_dedup.duplicate_finding, &d.es_cache_artifact_rollup.compiled_artifact_burst,
      &d.es_drain.unaccounted, &d.es_extension.ring_full, &d.es_extension.spool_full,
      &d.es_extension.spool_failed, &d.es_extension.spool_unreadable, &d.es_extension.oversize,
      &d.es_extension.delivery_loss_unreadable, &d.es_extension.state_unsaved,
      &d.es_extension.state_unreadable, &d.es_v1_noisy_file.org_path_kept, &d.es_v1_read_filter.org_path_kept,
      &d.exec_confirm.store_write_failed, &d.exec_confirm.row_kind_not_enumerated,
      &d.exfil_suppressed.provider_name_chosen_by_process, &d.hook_anchor_shadow.anchor_not_in_peer_tree,
      &d.hook_anchor_shadow.anchor_container_scoped_unchecked,
      &d.hook_anchor_unvouched.anchor_not_in_peer_tree, &d.hook_anchor_unvouched.anchor_peer_unknown,
      &d.hook_approval_queue.broker_persist_dropped, &d.hook_approval_queue.broker_persist_failed,
      &d.hook_approval_queue.broker_persist_diverged, &d.hook_approval_queue.approval_channel_saturated,
      &d.hook_approval_queue.approval_db_open_failed, &d.hook_approval_queue.approval_create_failed,
      &d.hook_approval_queue.approval_queue_full, &d.hook_audit_skipped.audit_db_absent,
      &d.hook_audit_skipped.audit_insert_failed, &d.hook_frame_rejected.session_id_not_anchor_shadow,
      &d.hook_frame_rejected.peer_untrusted, &d.hook_frame_rejected.peer_no_console,
      &d.hook_frame_rejected.bad_length, &d.hook_frame_rejected.short_body, &d.hook_frame_rejected.read_error,
      &d.hook_frame_rejected.malformed_json, &d.hook_frame_rejected.empty_tool_name,
      &d.hook_frame_rejected.field_invalid, &d.hook_frame_rejected.reserved_namespace,
      &d.hook_frame_rejected.container_no_session, &d.hook_frame_rejected.zero_parent_pid,
      &d.hook_frame_rejected.approval_wait_unserved, &d.hook_frame_rejected.approval_wait_malformed,
      &d.hook_input_truncated.cut_by_client, &d.hook_intent.narrative_tool, &d.hook_intent.post_phase,
      &d.hook_intent.no_anchor_pid, &d.hook_intent.no_declared_content, &d.hook_intent.proxy_link_present,
      &d.hook_intent.untagged_link_present, &d.hook_intent.causal_map_full,
      &d.hook_intent.declared_intent_skipped_pid_reused, &d.hook_intent.harness_alias_shared,
      &d.hook_intent.harness_alias_over_cap, &d.hook_intent.harness_alias_id_too_long,
      &d.hook_intent.session_from_drain, &d.hook_intent.session_unresolved,
      &d.hook_intent.session_promoted_since_admission, &d.hook_intent.session_from_drain_refused_reused,
      &d.hook_intent.harness_alias_skipped_owner_changed, &d.hook_intent_channel.channel_full_head,
      &d.hook_intent_channel.channel_full_new, &d.hook_intent_channel.shutdown_residue,
      &d.hook_intent_channel.no_channel, &d.hook_label_mask.window_cut, &d.hook_label_mask.window_blanked,
      &d.hook_label_mask.mask_panic, &d.hook_pack_evidence.duplicate_finding,
      &d.hook_pack_evidence.rate_limited, &d.hook_pack_evidence.no_forwarder,
      &d.hook_pipe.spare_instance_failed, &d.hook_platform.sender_platform_unknown,
      &d.hook_platform.declared_platform_mismatch, &d.hook_platform.sender_untracked,
      &d.hook_platform.sender_is_host, &d.hook_platform.anchor_unvouched, &d.hook_platform.container_scoped,
      &d.hook_platform.anchor_recycled, &d.hook_platform.anchor_start_unknown, &d.hook_prompt.capture_text_off,
      &d.hook_prompt.capture_oversize, &d.hook_prompt.capture_anchor_refuted,
      &d.hook_prompt.capture_in_another_harness_session, &d.hook_prompt.prompt_platform_unmeasured,
      &d.hook_prompt.prompt_carried_elsewhere, &d.hook_prompt.prompt_oversize, &d.hook_prompt.model_refused,
      &d.hook_prompt.prompt_absent, &d.hook_prompt.prompt_capped,
      &d.hook_prompt.prompt_in_another_harness_session, &d.hook_prompt.prompt_anchor_refuted,
      &d.hook_prompt.capture_text_truncated, &d.hook_prompt.capture_classify_budget_spent,
      &d.hook_prompt.capture_unvouched_in_another_harness_session, &d.hook_prompt.capture_mask_panicked,
      &d.hook_prompt.mask_panicked, &d.hook_prompt.classify_budget_spent,
      &d.hook_prompt.prompt_unvouched_in_another_harness_session, &d.hook_reply.reply_platform_unmeasured,
      &d.hook_reply.reply_carried_elsewhere, &d.hook_reply.reply_oversize, &d.hook_reply.model_refused,
      &d.hook_reply.reply_absent, &d.hook_reply.reply_capped, &d.hook_reply.reply_anchor_refuted,
      &d.hook_reply.mask_panicked, &d.hook_reply.classify_budget_spent, &d.hook_scope.gap,
      &d.hook_words.hook_words_mismatch, &d.kernel_pack_evidence.coalesced,
      &d.kernel_pack_evidence.rate_limited, &d.kernel_pack_evidence.no_rule_id,
      &d.kernel_pack_evidence.no_forwarder, &d.ne_attribution_miss.no_session_for_pid,
      &d.ne_attribution_miss.no_session_for_pid_ip_only, &d.ne_attribution_miss.session_ended_descendant_alive,
      &d.ne_attribution_miss.pid_postdates_session_end, &d.ne_filter_flow.loopback_flow,
      &d.ne_filter_flow.ip_only_untainted, &d.ne_filter_flow.net_connect_duplicate,
      &d.ne_out_of_scope.no_agent_ancestry, &d.ne_relay_miss.relay_timeout,
      &d.org_sensitive_path.scope_compiler_disabled, &d.org_sensitive_path.rejected_by_catalog,
      &d.org_sensitive_path.watch_mode_no_scope_compiler, &d.policy_flag.watch_no_forwarder,
      &d.subagent_route.proxy_tool_call_parked, &d.subagent_route.proxy_tool_call_parked_then_routed,
      &d.subagent_route.proxy_tool_call_parked_parent_own,
      &d.subagent_route.proxy_tool_call_parked_released_by_result,
      &d.subagent_route.proxy_tool_call_park_timeout, &d.subagent_route.proxy_tool_call_park_full,
      &d.subagent_route.proxy_tool_call_park_closed, &d.subagent_route.proxy_tool_call_park_duplicate,
      &d.subagent_route.proxy_tool_call_park_flushed_at_shutdown,
      &d.subagent_route.proxy_tool_call_released_inline, &d.subagent_route.hook_tool_use_evicted,
      &d.subagent_route.hook_routed, &d.subagent_route.spawned_from_hook, &d.subagent_route.no_parent_session,
      &d.subagent_route.detector_spawn_superseded, &d.subagent_route.proxy_tool_call_routed,
      &d.subagent_route.llm_request_routed, &d.subagent_route.llm_request_ambiguous,
      &d.subagent_route.llm_request_routed_past_unregistered, &d.subagent_route.llm_tool_results_routed,
      &d.subagent_route.evicted_child, &d.subagent_route.evicted_tool_use,
      &d.subagent_route.untyped_agent_kept_on_parent, &d.subagent_route.refuted_anchor_kept_on_parent,
      &d.subagent_route.lone_narrative_kept_on_parent, &d.subagent_route.unmeasured_platform_kept_on_parent,
      &d.subagent_route.agent_id_too_long_kept_on_parent, &d.subagent_route.tool_use_id_too_long_not_noted,
      &d.subagent_route.detector_spawn_kept, &d.subagent_route.evicted_agent_aware_mark,
      &d.subagent_route.detector_spawn_yields_to_hooks,
      &d.subagent_route.detector_spawn_yields_to_hooks_by_version, &d.subagent_route.evicted_hook_frame_mark,
      &d.subagent_route.evicted_agent_id_binary, &d.subagent_route.proxy_tool_call_release_panic,
      &d.subproc_emit_dedup.duplicate_finding, &d.telemetry.queue_full,
      &d.tool_result_backfill.no_matching_tool_use, &d.tool_result_duplicate.already_backfilled
  };

  const auto& fr = t->drops.hook_frame_rejected;
  const auto& av = t->drops.hook_anchor_unvouched;
  t->frame_rejection = {drops::Reason{},       fr.peer_untrusted,          fr.peer_no_console,
                        fr.bad_length,         fr.short_body,              fr.read_error,
                        fr.malformed_json,     fr.empty_tool_name,         fr.field_invalid,
                        fr.reserved_namespace, fr.container_no_session,    fr.zero_parent_pid,
                        av.anchor_not_in_peer_tree, av.anchor_peer_unknown, fr.approval_wait_unserved,
                        fr.approval_wait_malformed};
  BuildCaptureLanes(*t);

  t->config_enum_values["script_read.mode"] = {"off", "shadow", "raise"};
  t->hook_socket_default = paths::ProgramDataRoot() + "/run/tovra-hook.sock";
  t->adopted_pack_file = fmt::format("policy-pack-adopted.wire{}.json", 6);
  BuildExecConfirmRowKinds(*t);

  t->capability_classes = {"fs:read",  "fs:write",  "fs:delete", "net:fetch",  "net:package", "net:serve",
                           "proc:exec", "sys:config", "vcs:read", "vcs:write", "data:query", "other"};
  t->sensitivity_levels = {"s0-public",   "s1-project",   "s2-config",
                           "s3-external", "s4-sensitive", "s5-credential"};
  for (std::size_t i = 0; i < t->capability_classes.size(); ++i) {
    t->capability_index[t->capability_classes[i]] = static_cast<int>(i);
  }
  for (std::size_t i = 0; i < t->sensitivity_levels.size(); ++i) {
    t->sensitivity_index[t->sensitivity_levels[i]] = static_cast<int>(i);
  }

  t->shell_tool_names = {"run_shell_command", "Shell", "exec_command", "shell", "local_shell"};
  t->approval_hook_events = {{"claude-code", "PreToolUse"}, {"codex", "PreToolUse"}};
  t->narrative_tool_names = {"agent:UserPrompt", "agent:Thought", "agent:Response"};
  t->codex_approval_unavailable = {
      {"codex_home_mismatch", "Tovra approval unavailable: Codex is not running from ~/.codex."},
      {"codex_trust_unknown",
       "Tovra approval unavailable: re-checking Codex's hook trust \u2014 retry in a moment."},
      {"codex_entry_untrusted",
       "Tovra approval unavailable: Codex has not trusted Tovra's hook (run codex, type /hooks)."},
      {"codex_entry_not_managed",
       "Tovra approval unavailable: Codex hook entry is not admin-managed (requirements.toml)."},
      {"codex_timeout_short", "Tovra approval unavailable: hook timeout is not Tovra-owned."},
  };
  t->coverage_tools = {"Bash", "Edit", "Write", "MultiEdit", "NotebookEdit"};
  t->coverage_tool_pattern = MustCompile(
      "^(Bash|Write|Edit|MultiEdit|Read|NotebookEdit|WebFetch|Task|Grep|Glob|WebSearch|mcp__.*)$");
  t->hook_coverage_platforms = {"claude-code"};
  std::sort(t->hook_coverage_platforms.begin(), t->hook_coverage_platforms.end());
  t->hook_version_label = MustCompile(R"(^[0-9]{1,4}(\.[0-9]{1,4}){0,3}$)");
  t->bare_reply_fillers = {"please", "pls", "plz", "you"};
  t->bare_reply_ranks = {{"no", 4}, {"yes", 3}, {"continue", 2}, {"ack", 1}};
  t->session_write_tools = {"Write", "Edit", "MultiEdit", "NotebookEdit"};
  BuildUnevaluatedCallClasses(*t);
  t->hook_correlation_namespace = MustParseUUID("5f6b1d2e-9c3a-4e7b-8f10-2a4d6c8e0b31");
  t->subagent_spawn_namespace = MustParseUUID("8c1f9a52-3d6e-4b7a-9e20-5f4d2c7b1a09");

  BuildHookCommands(*t);
  t->dropin_env_never_set = {
      {"OTEL_LOG_USER_PROMPTS",
       "prompt text reaches the daemon through the hook and proxy lanes, never through the agent's own telemetry"},
      {"OTEL_METRICS_EXPORTER", "the agent's metrics exporter stays the user's choice; the drop-in sets only logs"},
  };
  t->codewhale_hook_entries = {{"tool_call_before", "tovra"}, {"tool_call_after", "tovra-after"}};
  t->grok_build_hook_os = {"darwin"};

  t->incarnation_registry_fault_log = std::make_unique<logthrottle::Throttle>(std::chrono::seconds(60));
  t->unaccounted_drain_log = std::make_unique<logthrottle::Throttle>(std::chrono::seconds(1));
  t->coalescer_value_shown = MustCompile("^(?:[A-Za-z]{1,12}|[0-9]{1,10})$");

  t->machine_config_path = paths::ConfigDir() + "/config.yaml";
  t->tenant_pin_line = MustCompile(R"((?m)^tenant_pin_org_id:[ \t]*["']?([^"'\s#]*)["']?)");
  t->package_name = MustCompile(R"(^[a-z0-9][a-z0-9+_.@-]*$)");
  t->sysext_uninstall_commands = {
      {"/bin/launchctl", {"bootout", "asuser"}},
      {"/usr/bin/pkill", {"-x"}},
      {"/usr/bin/systemextensionsctl", {"list"}},
      {"/usr/sbin/pkgutil", {"--pkgs", "--forget"}},
  };
  t->spool_loss_layers = {"overflow_spool", "offline_buffer", "offline_expired"};
  t->hook_socket_layers = {"hook_frame_rejected", "hook_anchor_unvouched"};
  t->policy_report_file_tools = {"Write", "Edit", "Read", "MultiEdit"};
  t->approval_class_cutover =
      std::chrono::sys_days{std::chrono::year{2026} / std::chrono::October / std::chrono::day{15}};
  t->run_mode_digest = MustCompile("^[0-9a-f]{64}$");
  t->sidecar_hook_option = MustCompile("^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$");
  t->topology_name = MustCompile("^[A-Za-z0-9._:-]{1,64}$");
  t->oversize_sidecar_header = {0x00, 0x10, 0x00, 0x01};
  return t;
}

}  // namespace

const PackageTables& InitPackageTables() {
  // Built once and never freed: readers on any thread hold references for the
  // life of the process.
  static const PackageTables* const tables = [] {
    const PackageTables* t = Build();
    g_tables = t;
    return t;
  }();
  return *tables;
}

const PackageTables& Tables() {
  if (g_tables == nullptr) StartupFailure("read before InitPackageTables");
  return *g_tables;
}

const drops::Reason& FrameRejectionReason(int code) {
  const auto& table = Tables().frame_rejection;
  if (code <= 0 || code >= static_cast<int>(table.size())) return table[0];
  return table[static_cast<std::size_t>(code)];
}

int CapabilityIndex(std::string_view cls) {
  const auto& m = Tables().capability_index;
  auto it = m.find(std::string(cls));
  return it == m.end() ? -1 : it->second;
}

int SensitivityIndex(std::string_view level) {
  const auto& m = Tables().sensitivity_index;
  auto it = m.find(std::string(level));
  return it == m.end() ? -1 : it->second;
}

bool ClaudeCoverageTool(std::string_view tool) {
  const PackageTables& t = Tables();
  const bool counted = t.coverage_tools.contains(std::string(tool)) || tool.starts_with("mcp__");
  return counted && RE2::FullMatch(tool, *t.coverage_tool_pattern);
}

bool ExecConfirmRowKindAllowed(std::string_view outcome, std::string_view reason, std::string_view via) {
  for (const ExecConfirmRowKind& k : Tables().exec_confirm_row_kinds) {
    if (k.outcome != outcome || k.reason != reason) continue;
    return std::find(k.via.begin(), k.via.end(), via) != k.via.end();
  }
  return false;
}

std::string ExecConfirmOutsideMessage(std::string_view writer, std::string_view outcome, std::string_view reason,
                                      std::string_view via) {
  return fmt::format("exec confirm: {} wrote a row kind outside execConfirmRowKinds: outcome={} reason={} via={}",
                     writer, textfmt::QuoteText(outcome), textfmt::QuoteText(reason), textfmt::QuoteText(via));
}

std::string ShowCoalescerValue(std::string_view value) {
  if (value.empty() || RE2::FullMatch(value, *Tables().coalescer_value_shown)) return std::string(value);
  return fmt::format("<{} bytes, not shown>", value.size());
}

std::string ApprovalClassUnknownText(std::chrono::system_clock::time_point row_time) {
  return row_time < Tables().approval_class_cutover ? "class unknown (rows before 2026-10-15)"
                                                     : "class unknown (no class recorded)";
}

}  // namespace tovra::daemon
