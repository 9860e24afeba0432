#include "internal/daemon/package_tables.h"

#include <chrono>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/divergence/own_hook.h"
#include "internal/drops/registry.h"
#include "internal/paths/paths.h"

namespace tovra::daemon {
namespace {

using ::testing::ElementsAre;

struct Declared {
  std::string_view layer;
  std::string_view name;
  drops::Class cls;
};

// The main program's reasons as drop events and the health record name them.
const std::vector<Declared>& ExpectedReasons() {
  static const std::vector<Declared> rows{
      {"agentident", "track_root_extension_lacks_capability", drops::Class::kAnalysis},
      {"agentident", "track_root_send_failed", drops::Class::kAnalysis},
      {"claimcheck", "uploader_disabled", drops::Class::kTruncation},
      {"classify", "mask_fail_closed", drops::Class::kTruncation},
      {"classify", "secret_span_miss", drops::Class::kTruncation},
      {"classify", "mask_zero_width_candidate", drops::Class::kTruncation},
      {"classify", "findings_truncated", drops::Class::kTruncation},
      {"divergence_emit_dedup", "duplicate_finding", drops::Class::kAnalysis},
      {"es_cache_artifact_rollup", "compiled_artifact_burst", drops::Class::kSuppression},
      {"es_drain", "unaccounted", drops::Class::kLoss},
      {"es_extension", "ring_full", drops::Class::kLoss},
      {"es_extension", "spool_full", drops::Class::kLoss},
      {"es_extension", "spool_failed", drops::Class::kLoss},
      {"es_extension", "spool_unreadable", drops::Class::kLoss},
      {"es_extension", "oversize", drops::Class::kLoss},
      {"es_extension", "delivery_loss_unreadable", drops::Class::kAnalysis},
      {"es_extension", "state_unsaved", drops::Class::kAnalysis},
      {"es_extension", "state_unreadable", drops::Class::kAnalysis},
      {"es_v1_noisy_file", "org_path_kept", drops::Class::kAnalysis},
      {"es_v1_read_filter", "org_path_kept", drops::Class::kAnalysis},
      {"exec_confirm", "store_write_failed", drops::Class::kAnalysis},
      {"exec_confirm", "row_kind_not_enumerated", drops::Class::kAnalysis},
      {"exfil_suppressed", "provider_name_chosen_by_process", drops::Class::kAnalysis},
      {"hook_anchor_shadow", "anchor_not_in_peer_tree", drops::Class::kAnalysis},
      {"hook_anchor_shadow", "anchor_container_scoped_unchecked", drops::Class::kAnalysis},
      {"hook_anchor_unvouched", "anchor_not_in_peer_tree", drops::Class::kLoss},
      {"hook_anchor_unvouched", "anchor_peer_unknown", drops::Class::kLoss},
      {"hook_approval_queue", "broker_persist_dropped", drops::Class::kLoss},
      {"hook_approval_queue", "broker_persist_failed", drops::Class::kLoss},
      {"hook_approval_queue", "broker_persist_diverged", drops::Class::kLoss},
      {"hook_approval_queue", "approval_channel_saturated", drops::Class::kLoss},
      {"hook_approval_queue", "approval_db_open_failed", drops::Class::kLoss},
      {"hook_approval_queue", "approval_create_failed", drops::Class::kLoss},
      {"hook_approval_queue", "approval_queue_full", drops::Class::kLoss},
      {"hook_audit_skipped", "audit_db_absent", drops::Class::kAnalysis},
      {"hook_audit_skipped", "audit_insert_failed", drops::Class::kAnalysis},
      {"hook_frame_rejected", "session_id_not_anchor_shadow", drops::Class::kAnalysis},
      {"hook_frame_rejected", "peer_untrusted", drops::Class::kAnalysis},
      {"hook_frame_rejected", "peer_no_console", drops::Class::kAnalysis},
      {"hook_frame_rejected", "bad_length", drops::Class::kAnalysis},
      {"hook_frame_rejected", "short_body", drops::Class::kAnalysis},
      {"hook_frame_rejected", "read_error", drops::Class::kAnalysis},
      {"hook_frame_rejected", "malformed_json", drops::Class::kAnalysis},
      {"hook_frame_rejected", "empty_tool_name", drops::Class::kAnalysis},
      {"hook_frame_rejected", "field_invalid", drops::Class::kAnalysis},
      {"hook_frame_rejected", "reserved_namespace", drops::Class::kAnalysis},
      {"hook_frame_rejected", "container_no_session", drops::Class::kAnalysis},
      {"hook_frame_rejected", "zero_parent_pid", drops::Class::kAnalysis},
      {"hook_frame_rejected", "approval_wait_unserved", drops::Class::kAnalysis},
      {"hook_frame_rejected", "approval_wait_malformed", drops::Class::kAnalysis},
      {"hook_input_truncated", "cut_by_client", drops::Class::kTruncation},
      {"hook_intent", "narrative_tool", drops::Class::kAnalysis},
      {"hook_intent", "post_phase", drops::Class::kAnalysis},
      {"hook_intent", "no_anchor_pid", drops::Class::kAnalysis},
      {"hook_intent", "no_declared_content", drops::Class::kAnalysis},
      {"hook_intent", "proxy_link_present", drops::Class::kAnalysis},
      {"hook_intent", "untagged_link_present", drops::Class::kAnalysis},
      {"hook_intent", "causal_map_full", drops::Class::kAnalysis},
      {"hook_intent", "declared_intent_skipped_pid_reused", drops::Class::kAnalysis},
      {"hook_intent", "harness_alias_shared", drops::Class::kAnalysis},
      {"hook_intent", "harness_alias_over_cap", drops::Class::kAnalysis},
      {"hook_intent", "harness_alias_id_too_long", drops::Class::kAnalysis},
      {"hook_intent", "session_from_drain", drops::Class::kAnalysis},
      {"hook_intent", "session_unresolved", drops::Class::kAnalysis},
      {"hook_intent", "session_promoted_since_admission", drops::Class::kAnalysis},
      {"hook_intent", "session_from_drain_refused_reused", drops::Class::kAnalysis},
      {"hook_intent", "harness_alias_skipped_owner_changed", drops::Class::kAnalysis},
      {"hook_intent_channel", "channel_full_head", drops::Class::kLoss},
      {"hook_intent_channel", "channel_full_new", drops::Class::kLoss},
      {"hook_intent_channel", "shutdown_residue", drops::Class::kLoss},
      {"hook_intent_channel", "no_channel", drops::Class::kLoss},
      {"hook_label_mask", "window_cut", drops::Class::kTruncation},
      {"hook_label_mask", "window_blanked", drops::Class::kTruncation},
      {"hook_label_mask", "mask_panic", drops::Class::kTruncation},
      {"hook_pack_evidence", "duplicate_finding", drops::Class::kAnalysis},
      {"hook_pack_evidence", "rate_limited", drops::Class::kAnalysis},
      {"hook_pack_evidence", "no_forwarder", drops::Class::kAnalysis},
      {"hook_pipe", "spare_instance_failed", drops::Class::kAnalysis},
      {"hook_platform", "sender_platform_unknown", drops::Class::kAnalysis},
      {"hook_platform", "declared_platform_mismatch", drops::Class::kAnalysis},
      {"hook_platform", "sender_untracked", drops::Class::kAnalysis},
      {"hook_platform", "sender_is_host", drops::Class::kAnalysis},
      {"hook_platform", "anchor_unvouched", drops::Class::kAnalysis},
      {"hook_platform", "container_scoped", drops::Class::kAnalysis},
      {"hook_platform", "anchor_recycled", drops::Class::kAnalysis},
      {"hook_platform", "anchor_start_unknown", drops::Class::kAnalysis},
      {"hook_prompt", "capture_text_off", drops::Class::kAnalysis},
      {"hook_prompt", "capture_oversize", drops::Class::kAnalysis},
      {"hook_prompt", "capture_anchor_refuted", drops::Class::kAnalysis},
      {"hook_prompt", "capture_in_another_harness_session", drops::Class::kAnalysis},
      {"hook_prompt", "prompt_platform_unmeasured", drops::Class::kAnalysis},
      {"hook_prompt", "prompt_carried_elsewhere", drops::Class::kAnalysis},
      {"hook_prompt", "prompt_oversize", drops::Class::kAnalysis},
      {"hook_prompt", "model_refused", drops::Class::kAnalysis},
      {"hook_prompt", "prompt_absent", drops::Class::kAnalysis},
      {"hook_prompt", "prompt_capped", drops::Class::kAnalysis},
      {"hook_prompt", "prompt_in_another_harness_session", drops::Class::kAnalysis},
      {"hook_prompt", "prompt_anchor_refuted", drops::Class::kAnalysis},
      {"hook_prompt", "capture_text_truncated", drops::Class::kTruncation},
      {"hook_prompt", "capture_classify_budget_spent", drops::Class::kLoss},
      {"hook_prompt", "capture_unvouched_in_another_harness_session", drops::Class::kLoss},
      {"hook_prompt", "capture_mask_panicked", drops::Class::kLoss},
      {"hook_prompt", "mask_panicked", drops::Class::kLoss},
      {"hook_prompt", "classify_budget_spent", drops::Class::kLoss},
      {"hook_prompt", "prompt_unvouched_in_another_harness_session", drops::Class::kLoss},
      {"hook_reply", "reply_platform_unmeasured", drops::Class::kAnalysis},
      {"hook_reply", "reply_carried_elsewhere", drops::Class::kAnalysis},
      {"hook_reply", "reply_oversize", drops::Class::kAnalysis},
      {"hook_reply", "model_refused", drops::Class::kAnalysis},
      {"hook_reply", "reply_absent", drops::Class::kAnalysis},
      {"hook_reply", "reply_capped", drops::Class::kAnalysis},
      {"hook_reply", "reply_anchor_refuted", drops::Class::kAnalysis},
      {"hook_reply", "mask_panicked", drops::Class::kLoss},
      {"hook_reply", "classify_budget_spent", drops::Class::kLoss},
      {"hook_scope", "gap", drops::Class::kAnalysis},
      {"hook_words", "hook_words_mismatch", drops::Class::kAnalysis},
      {"kernel_pack_evidence", "coalesced", drops::Class::kAnalysis},
      {"kernel_pack_evidence", "rate_limited", drops::Class::kAnalysis},
      {"kernel_pack_evidence", "no_rule_id", drops::Class::kAnalysis},
      {"kernel_pack_evidence", "no_forwarder", drops::Class::kAnalysis},
      {"ne_attribution_miss", "no_session_for_pid", drops::Class::kLoss},
      {"ne_attribution_miss", "no_session_for_pid_ip_only", drops::Class::kLoss},
      {"ne_attribution_miss", "session_ended_descendant_alive", drops::Class::kAnalysis},
      {"ne_attribution_miss", "pid_postdates_session_end", drops::Class::kAnalysis},
      {"ne_filter_flow", "loopback_flow", drops::Class::kAnalysis},
      {"ne_filter_flow", "ip_only_untainted", drops::Class::kAnalysis},
      {"ne_filter_flow", "net_connect_duplicate", drops::Class::kAnalysis},
      {"ne_out_of_scope", "no_agent_ancestry", drops::Class::kAnalysis},
      {"ne_relay_miss", "relay_timeout", drops::Class::kLoss},
      {"org_sensitive_path", "scope_compiler_disabled", drops::Class::kAnalysis},
      {"org_sensitive_path", "rejected_by_catalog", drops::Class::kAnalysis},
      {"org_sensitive_path", "watch_mode_no_scope_compiler", drops::Class::kAnalysis},
      {"policy_flag", "watch_no_forwarder", drops::Class::kLoss},
      {"subagent_route", "proxy_tool_call_parked", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_parked_then_routed", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_parked_parent_own", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_parked_released_by_result", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_park_timeout", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_park_full", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_park_closed", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_park_duplicate", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_park_flushed_at_shutdown", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_released_inline", drops::Class::kAnalysis},
      {"subagent_route", "hook_tool_use_evicted", drops::Class::kAnalysis},
      {"subagent_route", "hook_routed", drops::Class::kAnalysis},
      {"subagent_route", "spawned_from_hook", drops::Class::kAnalysis},
      {"subagent_route", "no_parent_session", drops::Class::kAnalysis},
      {"subagent_route", "detector_spawn_superseded", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_routed", drops::Class::kAnalysis},
      {"subagent_route", "llm_request_routed", drops::Class::kAnalysis},
      {"subagent_route", "llm_request_ambiguous", drops::Class::kAnalysis},
      {"subagent_route", "llm_request_routed_past_unregistered", drops::Class::kAnalysis},
      {"subagent_route", "llm_tool_results_routed", drops::Class::kAnalysis},
      {"subagent_route", "evicted_child", drops::Class::kAnalysis},
      {"subagent_route", "evicted_tool_use", drops::Class::kAnalysis},
      {"subagent_route", "untyped_agent_kept_on_parent", drops::Class::kAnalysis},
      {"subagent_route", "refuted_anchor_kept_on_parent", drops::Class::kAnalysis},
      {"subagent_route", "lone_narrative_kept_on_parent", drops::Class::kAnalysis},
      {"subagent_route", "unmeasured_platform_kept_on_parent", drops::Class::kAnalysis},
      {"subagent_route", "agent_id_too_long_kept_on_parent", drops::Class::kAnalysis},
      {"subagent_route", "tool_use_id_too_long_not_noted", drops::Class::kAnalysis},
      {"subagent_route", "detector_spawn_kept", drops::Class::kAnalysis},
      {"subagent_route", "evicted_agent_aware_mark", drops::Class::kAnalysis},
      {"subagent_route", "detector_spawn_yields_to_hooks", drops::Class::kAnalysis},
      {"subagent_route", "detector_spawn_yields_to_hooks_by_version", drops::Class::kAnalysis},
      {"subagent_route", "evicted_hook_frame_mark", drops::Class::kAnalysis},
      {"subagent_route", "evicted_agent_id_binary", drops::Class::kAnalysis},
      {"subagent_route", "proxy_tool_call_release_panic", drops::Class::kLoss},
      {"subproc_emit_dedup", "duplicate_finding", drops::Class::kAnalysis},
      {"telemetry", "queue_full", drops::Class::kLoss},
      {"tool_result_backfill", "no_matching_tool_use", drops::Class::kLoss},
      {"tool_result_duplicate", "already_backfilled", drops::Class::kAnalysis},
  };
  return rows;
}

TEST(PackageTablesTest, DeclaresEveryDropReasonWithItsClass) {
  const PackageTables& t = InitPackageTables();
  EXPECT_EQ(&t, &InitPackageTables());
  const auto& want = ExpectedReasons();
  ASSERT_EQ(want.size(), 172u);
  std::set<std::string_view> layers;
  for (const Declared& d : want) layers.insert(d.layer);
  EXPECT_EQ(layers.size(), 39u);

  std::set<std::tuple<std::string, std::string, drops::Class>> got;
  for (const drops::Reason* r : t.all_drop_reasons) {
    ASSERT_TRUE(r->Valid());
    got.emplace(std::string(r->Layer()), std::string(r->Name()), r->Class());
  }
  EXPECT_EQ(got.size(), t.all_drop_reasons.size());
  std::set<std::tuple<std::string, std::string, drops::Class>> expected;
  for (const Declared& d : want) {
    expected.emplace(std::string(d.layer), std::string(d.name), d.cls);
    EXPECT_TRUE(drops::IsDeclared(d.layer, d.name)) << d.layer << "/" << d.name;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(t.drops.hook_intent.causal_map_full.Layer(), "hook_intent");
  EXPECT_EQ(t.drops.hook_intent.causal_map_full.Name(), "causal_map_full");
}

TEST(PackageTablesTest, FurtherNamesCountAsDeclared) {
  InitPackageTables();
  for (std::string_view n : {"no_tracker", "no_tool", "narrative_tool", "no_session", "empty_tool_input",
                             "tool_input_unparsed", "unmapped_tool", "records_unmapped", "input_not_fully_examined"}) {
    EXPECT_TRUE(drops::IsDeclared("hook_scope", n)) << n;
  }
  EXPECT_TRUE(drops::IsDeclared("hook_anchor_shadow", "anchor_peer_unknown"));
  EXPECT_TRUE(drops::IsDeclared("hook_anchor_shadow", "anchor_peer_unsupported_platform"));
  EXPECT_TRUE(drops::IsDeclared("ne_relay_miss", "daemon_down"));
  EXPECT_FALSE(drops::IsDeclared("hook_scope", "not_a_cause"));
}

TEST(PackageTablesTest, FrameRejectionTable) {
  InitPackageTables();
  const std::vector<std::string> names{"",
                                       "peer_untrusted",
                                       "peer_no_console",
                                       "bad_length",
                                       "short_body",
                                       "read_error",
                                       "malformed_json",
                                       "empty_tool_name",
                                       "field_invalid",
                                       "reserved_namespace",
                                       "container_no_session",
                                       "zero_parent_pid",
                                       "anchor_not_in_peer_tree",
                                       "anchor_peer_unknown",
                                       "approval_wait_unserved",
                                       "approval_wait_malformed"};
  for (int code = 1; code < 16; ++code) {
    const drops::Reason& r = FrameRejectionReason(code);
    EXPECT_EQ(r.Name(), names[code]) << code;
    const bool anchor = code == 12 || code == 13;
    EXPECT_EQ(r.Layer(), anchor ? "hook_anchor_unvouched" : "hook_frame_rejected") << code;
    EXPECT_EQ(r.Class(), anchor ? drops::Class::kLoss : drops::Class::kAnalysis) << code;
  }
  for (int code : {0, 16, 200, -1}) EXPECT_FALSE(FrameRejectionReason(code).Valid()) << code;
}

TEST(PackageTablesTest, CaptureLanes) {
  const PackageTables& t = InitPackageTables();
  ASSERT_EQ(t.capture_lanes.size(), 3u);
  const TextCaptureLane& prompt = t.capture_lanes[0];
  const TextCaptureLane& sidecar = t.capture_lanes[1];
  const TextCaptureLane& reply = t.capture_lanes[2];
  EXPECT_EQ(prompt.lane, "prompt");
  EXPECT_EQ(prompt.tool_name, "agent:UserPrompt");
  EXPECT_EQ(prompt.action_type, "LLM_USER_PROMPT");
  EXPECT_EQ(prompt.id_suffix, ":user-prompt");
  EXPECT_EQ(prompt.captured_platforms, (std::set<std::string>{"codex", "cursor"}));
  EXPECT_EQ(prompt.carried_elsewhere_platforms, (std::set<std::string>{"claude-code"}));
  EXPECT_TRUE(prompt.prompt);
  EXPECT_EQ(prompt.in_another_harness_session.Name(), "prompt_in_another_harness_session");
  EXPECT_EQ(prompt.unvouched_in_another_harness_session.Class(), drops::Class::kLoss);
  EXPECT_EQ(prompt.mask_panicked.Name(), "mask_panicked");
  EXPECT_EQ(prompt.classify_budget_spent.Layer(), "hook_prompt");
  EXPECT_EQ(sidecar.lane, "prompt (sidecar)");
  EXPECT_EQ(sidecar.mask_panicked.Name(), "capture_mask_panicked");
  EXPECT_EQ(sidecar.tool_name, prompt.tool_name);
  EXPECT_EQ(sidecar.absent.Name(), "prompt_absent");
  EXPECT_EQ(reply.lane, "reply");
  EXPECT_EQ(reply.tool_name, "agent:Response");
  EXPECT_EQ(reply.action_type, "LLM_ASSISTANT_TEXT");
  EXPECT_EQ(reply.id_suffix, ":assistant-text");
  EXPECT_FALSE(reply.prompt);
  EXPECT_FALSE(reply.in_another_harness_session.Valid());
  EXPECT_FALSE(reply.unvouched_in_another_harness_session.Valid());
  for (const drops::Reason* r : {&reply.anchor_refuted, &reply.platform_unmeasured, &reply.carried_elsewhere,
                                 &reply.absent, &reply.oversize, &reply.capped, &reply.model_refused,
                                 &reply.mask_panicked, &reply.classify_budget_spent}) {
    EXPECT_EQ(r->Layer(), "hook_reply");
  }
}

TEST(PackageTablesTest, WordSetsAndVocabularies) {
  const PackageTables& t = InitPackageTables();
  EXPECT_THAT(t.config_enum_values.at("script_read.mode"), ElementsAre("off", "shadow", "raise"));
  EXPECT_EQ(t.adopted_pack_file, "policy-pack-adopted.wire6.json");
  EXPECT_EQ(CapabilityIndex("fs:read"), 0);
  EXPECT_EQ(CapabilityIndex("other"), 11);
  EXPECT_EQ(CapabilityIndex("fs:exec"), -1);
  EXPECT_EQ(SensitivityIndex("s5-credential"), 5);
  EXPECT_EQ(SensitivityIndex("s9"), -1);
  EXPECT_EQ(t.shell_tool_names.size(), 5u);
  EXPECT_EQ(t.approval_hook_events.at("codex"), "PreToolUse");
  EXPECT_EQ(t.codex_approval_unavailable.size(), 5u);
  EXPECT_EQ(t.bare_reply_ranks.at("no"), 4);
  EXPECT_EQ(t.bare_reply_ranks.at("ack"), 1);
  EXPECT_EQ(t.unevaluated_call_classes.at("expiry").short_label, "verdict expired");
  EXPECT_THAT(t.unevaluated_call_classes.at("expiry").explanation, ::testing::HasSubstr("300ms"));
  const auto& dead = t.unevaluated_call_classes.at("dead_socket");
  EXPECT_EQ(dead.glossary, dead.explanation + " \u2014 " + dead.summary);
  EXPECT_EQ(t.hook_correlation_namespace[0], 0x5f);
  EXPECT_EQ(t.hook_correlation_namespace[15], 0x31);
  EXPECT_EQ(t.subagent_spawn_namespace[0], 0x8c);
  EXPECT_THAT(t.hook_coverage_platforms, ElementsAre("claude-code"));
  EXPECT_EQ(t.ship_path_hook_binary.size(), 11u);
  EXPECT_EQ(t.codewhale_hook_entries.at("tool_call_after"), "tovra-after");
  EXPECT_EQ(t.oversize_sidecar_header, (std::array<std::uint8_t, 4>{0x00, 0x10, 0x00, 0x01}));
  EXPECT_EQ(t.incarnation_registry_fault_log->interval(), std::chrono::seconds(60));
  EXPECT_EQ(t.unaccounted_drain_log->interval(), std::chrono::seconds(1));
}

TEST(PackageTablesTest, PatternsAndPredicates) {
  const PackageTables& t = InitPackageTables();
  for (std::string_view tool : {"Bash", "Edit", "Write", "MultiEdit", "NotebookEdit", "mcp__x__y"}) {
    EXPECT_TRUE(ClaudeCoverageTool(tool)) << tool;
  }
  for (std::string_view tool : {"Read", "Grep", "bash", "mcp_", "Task"}) EXPECT_FALSE(ClaudeCoverageTool(tool)) << tool;
  EXPECT_TRUE(RE2::FullMatch("1.2.3.4", *t.hook_version_label));
  EXPECT_FALSE(RE2::FullMatch("1.2.3.4.5", *t.hook_version_label));
  EXPECT_FALSE(RE2::FullMatch("12345", *t.hook_version_label));
  EXPECT_EQ(ShowCoalescerValue(""), "");
  EXPECT_EQ(ShowCoalescerValue("shadow"), "shadow");
  EXPECT_EQ(ShowCoalescerValue("1234567890"), "1234567890");
  EXPECT_EQ(ShowCoalescerValue("secret-token-value"), "<18 bytes, not shown>");
  std::string pin;
  EXPECT_TRUE(RE2::PartialMatch("a: 1\ntenant_pin_org_id:  \"0c7e\" # pinned\n", *t.tenant_pin_line, &pin));
  EXPECT_EQ(pin, "0c7e");
  EXPECT_TRUE(RE2::FullMatch("libfoo+1.2_x@y-z", *t.package_name));
  EXPECT_FALSE(RE2::FullMatch("Foo", *t.package_name));
  EXPECT_TRUE(RE2::FullMatch(std::string(64, 'a'), *t.run_mode_digest));
  EXPECT_FALSE(RE2::FullMatch(".opt", *t.sidecar_hook_option));
  EXPECT_TRUE(RE2::FullMatch("a.b:c-d_e", *t.topology_name));

  const auto& h = t.hook_command;
  EXPECT_TRUE(RE2::PartialMatch("x=$(tovra-hook --claude)", *h.hook_in_substitution));
  EXPECT_TRUE(RE2::PartialMatch("x=`tovra-hook`", *h.hook_in_substitution));
  EXPECT_FALSE(RE2::PartialMatch("$(date) tovra-hook", *h.hook_in_substitution));
  EXPECT_TRUE(RE2::PartialMatch("tovra-hook --claude &", *h.backgrounded));
  EXPECT_FALSE(RE2::PartialMatch("a && b", *h.backgrounded));
  EXPECT_TRUE(RE2::PartialMatch("tovra-hook --claude | tee log", *h.hook_output_piped));
  EXPECT_TRUE(RE2::PartialMatch("tovra-hook; exit 0", *h.exit_zero_tail));
  EXPECT_TRUE(RE2::PartialMatch("tovra-hook\n  exit 0 # ok\n", *h.exit_zero_line));
  EXPECT_TRUE(RE2::PartialMatch("tovra-hook > /tmp/x", *h.output_redirect));
  EXPECT_TRUE(RE2::PartialMatch("exec >> /tmp/log\ntovra-hook", *h.exec_redirect));
  EXPECT_TRUE(RE2::PartialMatch("tovra-hook 2>&1", *h.stderr_merged));
  EXPECT_TRUE(RE2::FullMatch("wrap()", *h.transparent_prefix_func));

  EXPECT_TRUE(ExecConfirmRowKindAllowed("exec-confirmed", "literal", "identity"));
  EXPECT_TRUE(ExecConfirmRowKindAllowed("pending", "", ""));
  EXPECT_FALSE(ExecConfirmRowKindAllowed("exec-confirmed", "shell_word", "identity"));
  EXPECT_FALSE(ExecConfirmRowKindAllowed("unconfirmed", "argv_missing", "name"));
  EXPECT_FALSE(ExecConfirmRowKindAllowed("made-up", "", ""));
  EXPECT_EQ(t.exec_confirm_row_kinds.size(), 22u);
  std::size_t blank_only = 0;
  for (const auto& k : t.exec_confirm_row_kinds) blank_only += k.via == std::vector<std::string>{""} ? 1 : 0;
  EXPECT_EQ(blank_only, 15u);  // "pending" and the fourteen remaining rows
  EXPECT_EQ(ExecConfirmOutsideMessage("drain", "x", "y", "z"),
            "exec confirm: drain wrote a row kind outside execConfirmRowKinds: outcome=\"x\" reason=\"y\" via=\"z\"");

  using namespace std::chrono;
  EXPECT_EQ(ApprovalClassUnknownText(sys_days{year{2026} / October / 14}), "class unknown (rows before 2026-10-15)");
  EXPECT_EQ(ApprovalClassUnknownText(sys_days{year{2026} / October / 15}), "class unknown (no class recorded)");
}

TEST(PackageTablesTest, HookCommandStrings) {
  const PackageTables& t = InitPackageTables();
  EXPECT_EQ(t.hook_binary, paths::TovraHookBinary());
  EXPECT_EQ(t.hook_binary_quoted, divergence::HookCommandToken(t.hook_binary));
  // Single-quoted for /bin/sh, as onboarding writes it.
  EXPECT_EQ(divergence::HookCommandToken("/opt/Tovra/tovra-hook"), "'/opt/Tovra/tovra-hook'");
  EXPECT_EQ(divergence::HookCommandToken("/opt/Program Files/Tovra/tovra-hook"), "'/opt/Program Files/Tovra/tovra-hook'");
  EXPECT_EQ(divergence::HookCommandToken("/opt/a\tb/tovra-hook"), "'/opt/a\tb/tovra-hook'");
  EXPECT_EQ(divergence::HookCommandToken("/opt/it's/tovra-hook"), "'/opt/it'\\''s/tovra-hook'");
  EXPECT_EQ(t.claude_hook_command, t.hook_binary_quoted + " --claude --enforce");
  EXPECT_EQ(t.cursor_hook_command, t.hook_binary_quoted + " --cursor");
  EXPECT_EQ(t.codex_hook_command, t.hook_binary_quoted + " --claude --platform codex --enforce");
}

}  // namespace
}  // namespace tovra::daemon
