#include "internal/statusreport/record.h"

#include <type_traits>
#include <utility>

#include "internal/json/fields.h"

namespace tovra::statusreport {
namespace {

using json::Fields;
using json::Value;

// A nested record whose absence is told apart: null (or no key) leaves it
// absent, an object is decoded into a fresh record.
template <typename T, typename Fn>
Fields::Setter OptRecord(std::optional<T>* out, Fn decode) {
  return [out, decode](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    T rec{};
    auto st = decode(v, path, &rec);
    *out = std::move(rec);
    return st;
  };
}

// Notes that the member was given as something other than null, then
// decodes it with inner.
Fields::Setter Given(bool* given, Fields::Setter inner) {
  return [given, inner](const Value& v, const std::string& path) -> Status {
    *given = !v.IsNull();
    return inner(v, path);
  };
}

Status StringListAt(const Value& v, const std::string& path, std::vector<std::string>* out) {
  out->clear();
  if (v.IsNull()) return {};
  if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of strings"));
  for (Value e : v.Elements()) {
    if (e.IsNull()) {
      out->emplace_back();
      continue;
    }
    if (!e.IsString()) return Fail(json::MismatchError(e, path, "string"));
    out->emplace_back(e.String());
  }
  return {};
}

// A record that is always there; null changes nothing.
template <typename T, typename Fn>
Fields::Setter Record(T* out, Fn decode) {
  return [out, decode](const Value& v, const std::string& path) -> Status { return decode(v, path, out); };
}

template <typename T, typename Fn>
Status DecodeList(const Value& v, const std::string& path, std::vector<T>* out, Fn decode) {
  out->clear();
  if (v.IsNull()) return {};
  if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list"));
  for (Value e : v.Elements()) {
    T rec{};
    if (auto st = decode(e, path, &rec); !st) return st;
    out->push_back(std::move(rec));
  }
  return {};
}

template <typename T, typename Fn>
Fields::Setter List(std::vector<T>* out, Fn decode) {
  return [out, decode](const Value& v, const std::string& path) { return DecodeList(v, path, out, decode); };
}

template <typename T, typename Fn>
Fields::Setter OptList(std::optional<std::vector<T>>* out, Fn decode) {
  return [out, decode](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    std::vector<T> list;
    auto st = DecodeList(v, path, &list, decode);
    *out = std::move(list);
    return st;
  };
}

template <typename T, typename Fn>
Status DecodeMap(const Value& v, const std::string& path, std::map<std::string, T>* out, Fn decode) {
  out->clear();
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Fail(json::MismatchError(v, path, "map"));
  for (const json::Member& m : v.Members()) {
    T val{};
    if (auto st = decode(m.value, path + "." + std::string(m.key), &val); !st) return st;
    (*out)[std::string(m.key)] = std::move(val);
  }
  return {};
}

template <typename T, typename Fn>
Fields::Setter Map(std::map<std::string, T>* out, Fn decode) {
  return [out, decode](const Value& v, const std::string& path) { return DecodeMap(v, path, out, decode); };
}

template <typename T, typename Fn>
Fields::Setter OptMap(std::optional<std::map<std::string, T>>* out, Fn decode) {
  return [out, decode](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    std::map<std::string, T> m;
    auto st = DecodeMap(v, path, &m, decode);
    *out = std::move(m);
    return st;
  };
}

template <typename T>
Status DecodeNumber(const Value& v, const std::string& path, T* out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return Fail(json::MismatchError(v, path, "number"));
  if constexpr (std::is_signed_v<T>) {
    auto r = v.Int64();
    if (!r) return Fail(json::MismatchError(v, path, "number"));
    *out = static_cast<T>(*r);
  } else {
    auto r = v.Uint64();
    if (!r) return Fail(json::MismatchError(v, path, "number"));
    *out = static_cast<T>(*r);
  }
  return {};
}

// Accepts an object or null and reads nothing of it (blocks decoded but not
// printed on this platform).
Fields::Setter ObjectOnly() {
  return [](const Value& v, const std::string& path) -> Status {
    if (v.IsNull() || v.IsObject()) return {};
    return Fail(json::MismatchError(v, path, "record"));
  };
}

Status Proxy(const Value& v, const std::string& path, StatusProxy* p) {
  Fields f("proxy");
  f.Bool("listening", &p->listening)
      .Int("port", &p->port)
      .String("interception_disabled_by", &p->interception_disabled_by)
      .Bool("mitm_disabled_by_ca", &p->mitm_disabled_by_ca)
      .String("ca_self_check_error", &p->ca_self_check_error)
      .String("ca_self_check_at", &p->ca_self_check_at)
      .Int("ca_self_check_retry_seconds", &p->ca_self_check_retry_seconds)
      .String("ca_self_check_paused", &p->ca_self_check_paused)
      .Bool("ca_trust_installed", &p->ca_trust_installed)
      .Bool("ca_trust_installed_at_start", &p->ca_trust_installed_at_start)
      .Int("ca_trust_install_failed", &p->ca_trust_install_failed)
      .String("ca_trust_install_error", &p->ca_trust_install_error)
      .String("ca_trust_install_skipped", &p->ca_trust_install_skipped)
      .String("ca_trust_install_skip_detail", &p->ca_trust_install_skip_detail);
  return f.DecodeAt(v, path);
}

Status CA(const Value& v, const std::string& path, StatusCA* c) {
  Fields f("ca");
  f.Bool("trusted", &c->trusted)
      .Bool("present", &c->present)
      .OptBool("name_constrained", &c->name_constrained)
      .Int("present_roots", &c->present_roots)
      .Int("orphan_roots", &c->orphan_roots)
      .Int("unconstrained_roots", &c->unconstrained_roots)
      .Bool("root_scan_ok", &c->root_scan_ok)
      .String("cert_path", &c->cert_path)
      .String("not_after", &c->not_after)
      .OptInt("days_until_expiry", &c->days_until_expiry);
  return f.DecodeAt(v, path);
}

Status Stats(const Value& v, const std::string& path, StatusStats* s) {
  Fields f("stats");
  f.Int("events_total", &s->events_total)
      .Int("events_blocked", &s->events_blocked)
      .String("stats_status", &s->stats_status)
      .String("signing_key_at_rest", &s->signing_key_at_rest)
      .Bool("signing_key_plaintext_repairable", &s->signing_key_plaintext_repairable)
      .OptInt("unsigned_rows", &s->unsigned_rows);
  return f.DecodeAt(v, path);
}

Status AuditIntegrity(const Value& v, const std::string& path, StatusAuditIntegrity* a) {
  Fields f("audit_integrity");
  f.String("status", &a->status)
      .String("warning", &a->warning)
      .String("note", &a->note)
      .String("computed_at", &a->computed_at)
      .OptInt("unchained_entries", &a->unchained_entries)
      .OptInt("verified_entries", &a->verified_entries);
  return f.DecodeAt(v, path);
}

Status PackFire(const Value& v, const std::string& path, StatusPackFire* p) {
  Fields f("policy_pack_fires");
  f.Int("fires", &p->fires).Int("enforced", &p->enforced);
  return f.DecodeAt(v, path);
}

Status LateVerdict(const Value& v, const std::string& path, StatusLateVerdictClass* p) {
  Fields f("hook_late_verdicts");
  f.Int("awaited", &p->awaited).Int("late", &p->late);
  return f.DecodeAt(v, path);
}

Status Notices(const Value& v, const std::string& path, StatusNotices* n) {
  Fields f("notices");
  f.Int("queued", &n->queued)
      .Int("delivered", &n->delivered)
      .Int("dropped", &n->dropped)
      .Int("expired", &n->expired)
      .Int("unattributed", &n->unattributed)
      .Int("textless", &n->textless)
      .Int("pending", &n->pending)
      .Int("sessions", &n->sessions)
      .Int("ttl_seconds", &n->ttl_seconds)
      .Int("max_per_response", &n->max_per_response);
  return f.DecodeAt(v, path);
}

Status KernelLane(const Value& v, const std::string& path, StatusKernelLane* k) {
  Fields f("kernel");
  f.Bool("supported", &k->supported)
      .String("self_test", &k->self_test)
      .Int("rules_lowered", &k->rules_lowered)
      .Int("rules_blocking", &k->rules_blocking)
      .StringList("rules_refused", &k->rules_refused);
  return f.DecodeAt(v, path);
}

Status PolicyPack(const Value& v, const std::string& path, StatusPolicyPack* p) {
  Fields f("policy_pack");
  f.String("policy_source", &p->policy_source)
      .Bool("adopted", &p->adopted)
      .OptBool("signature_verified", &p->signature_verified)
      .String("digest", &p->digest)
      .Int("serial", &p->serial)
      .Int("rules", &p->rules)
      .String("self_test", &p->self_test)
      .Int("rules_live", &p->rules_live)
      .StringList("rules_unfirable", &p->rules_unfirable)
      .String("adopted_at", &p->adopted_at)
      .Custom("kernel", OptRecord(&p->kernel, KernelLane));
  return f.DecodeAt(v, path);
}

Status KernelExtension(const Value& v, const std::string& path, StatusKernelExtension* e) {
  Fields f("extension");
  f.Bool("armed", &e->armed)
      .String("reason", &e->reason)
      .Int("serial", &e->serial)
      .Bool("stale", &e->stale)
      .Int("decisions", &e->decisions)
      .Int("denies", &e->denies)
      .Int("allow_on_doubt", &e->allow_on_doubt)
      .Int("allow_untracked", &e->allow_untracked)
      .Int("slow_decisions", &e->slow_decisions)
      .Int("max_decision_us", &e->max_decision_us)
      .Int("policy_frames_rejected", &e->policy_frames_rejected)
      .Int("exec_thin_deadline_allow", &e->exec_thin_deadline_allow)
      .Int("exec_thin_deadline_identity_deny", &e->exec_thin_deadline_identity_deny)
      .Int("exec_degraded_allow", &e->exec_degraded_allow);
  return f.DecodeAt(v, path);
}

Status KernelEnforcement(const Value& v, const std::string& path, StatusKernelEnforcement* k) {
  Fields f("kernel_enforcement");
  f.Bool("supported", &k->supported)
      .Bool("armed", &k->armed)
      .String("reason", &k->reason)
      .Int("serial", &k->serial)
      .Int("selectors", &k->selectors)
      .Int("pack_rules", &k->pack_rules)
      .Int("rules_lowered", &k->rules_lowered)
      .Int("rules_refused", &k->rules_refused)
      .StringList("refused", &k->refused)
      .String("resolved_by", &k->resolved_by)
      .Bool("resolution_attempted", &k->resolution_attempted)
      .Int("unverified_selectors", &k->unverified_selectors)
      .Bool("delivered", &k->delivered)
      .Bool("enforcing", &k->enforcing)
      .Bool("extension_fresh", &k->extension_fresh)
      .String("last_push_error", &k->last_push_error)
      .String("operand_delta", &k->operand_delta)
      .StringList("uncovered_platforms", &k->uncovered_platforms)
      .StringList("gaps", &k->gaps)
      .Custom("extension", OptRecord(&k->extension, KernelExtension));
  return f.DecodeAt(v, path);
}

}  // namespace

Status DecodeIdentAdopted(const Value& v, const std::string& path, IdentAdopted* a) {
  Fields f("identAdopted");
  f.Int("root_pid", &a->root_pid)
      .Int("root_start_us", &a->root_start_us)
      .Int("talker_pid", &a->talker_pid)
      .String("code_identity", &a->code_identity)
      .String("model_host", &a->model_host)
      .String("lane", &a->lane)
      .String("attribution", &a->attribution)
      .String("tier", &a->tier)
      .String("label", &a->label)
      .String("label_source", &a->label_source)
      .String("caveat", &a->caveat)
      .Bool("boundary_talker", &a->boundary_talker)
      .String("adopted_at", &a->adopted_at)
      .StringList("ui_access", &a->ui_access)
      .String("coverage", &a->coverage)
      .OptInt("hook_frames", &a->hook_frames)
      .String("last_hook_frame", &a->last_hook_frame);
  return f.DecodeAt(v, path);
}

Status DecodeIdentExcluded(const Value& v, const std::string& path, IdentExcluded* e) {
  Fields f("identExcluded");
  f.Int("root_pid", &e->root_pid)
      .String("code_identity", &e->code_identity)
      .String("model_host", &e->model_host)
      .String("reason", &e->reason)
      .Int("hits", &e->hits)
      .String("last_at", &e->last_at);
  return f.DecodeAt(v, path);
}

Status DecodeIdentStatus(const Value& v, const std::string& path, IdentStatus* s) {
  Fields f("identStatus");
  f.Bool("track_root", &s->track_root)
      .Bool("execwarden_auth", &s->execwarden_auth)
      .Bool("wire_gate_open", &s->wire_gate_open)
      .Custom("counters", Given(&s->counters_given, Map(&s->counters, DecodeNumber<std::uint64_t>)))
      .Int("track_root_sent", &s->track_root_sent)
      .Int("track_root_failed", &s->track_root_failed)
      .Int("track_root_no_capability", &s->track_root_no_capability)
      .Custom("adopted", Given(&s->adopted_given, List(&s->adopted, DecodeIdentAdopted)))
      .Custom("excluded", Given(&s->excluded_given, List(&s->excluded, DecodeIdentExcluded)))
      .String("ui_access_unknown", &s->ui_access_unknown)
      .OptInt("trees_without_hook_frames", &s->trees_without_hook_frames)
      .OptInt("hook_frames_untracked", &s->hook_frames_untracked);
  return f.DecodeAt(v, path);
}

Status DecodeAgentCoverage(const Value& v, const std::string& path, AgentCoverage* c) {
  Fields words("words_rules");
  words.Int("pack_wire", &c->words_rules.pack_wire)
      .Int("min_pack_wire", &c->words_rules.min_pack_wire)
      .String("state", &c->words_rules.state)
      .Int("inactive_daemons", &c->words_rules.inactive_daemons)
      .String("note", &c->words_rules.note);
  Fields f("agentCoverage");
  f.String("exec_warden", &c->exec_warden)
      .String("exec_warden_reason", &c->exec_warden_reason)
      .Bool("extension_acked", &c->extension_acked)
      .Bool("extension_ack_fresh", &c->extension_ack_fresh)
      .Bool("extension_capabilities_declared", &c->extension_capabilities_declared)
      .Custom("extension_capabilities",
              Given(&c->extension_capabilities_given, [c](const Value& v, const std::string& path) {
                return StringListAt(v, path, &c->extension_capabilities);
              }))
      .String("network_lane", &c->network_lane)
      .String("network_lane_reason", &c->network_lane_reason)
      .Object("words_rules", &words)
      .String("daemon_version", &c->daemon_version)
      .Int("adopted_trees", &c->adopted_trees)
      .Int("kernel_covered_trees", &c->kernel_covered_trees)
      .Int("ui_acting_trees", &c->ui_acting_trees);
  return f.DecodeAt(v, path);
}

namespace {

Status Cloud(const Value& v, const std::string& path, StatusCloud* c) {
  Fields f("cloud");
  f.Bool("connected", &c->connected)
      .Bool("local_mode", &c->local_mode)
      .Bool("token_persist_failed", &c->token_persist_failed)
      .String("last_heartbeat", &c->last_heartbeat)
      .String("token_persist_error", &c->token_persist_error)
      .String("mdm_enrollment_token", &c->mdm_enrollment_token)
      .OptBool("registered", &c->registered)
      .String("registration_error", &c->registration_error)
      .String("registration_refusal", &c->registration_refusal)
      .Int("registration_status", &c->registration_status)
      .Int("registration_attempts", &c->registration_attempts)
      .Int("registration_retry_seconds", &c->registration_retry_seconds)
      .String("last_heartbeat_error", &c->last_heartbeat_error)
      .String("last_heartbeat_error_at", &c->last_heartbeat_error_at)
      .Int("last_heartbeat_status", &c->last_heartbeat_status)
      .Int("consecutive_failures", &c->consecutive_failures)
      .OptInt("event_push_failures", &c->event_push_failures)
      .OptInt("events_spilled_to_disk", &c->events_spilled_to_disk)
      .OptInt("events_dropped", &c->events_dropped)
      .Custom("policy_pack", OptRecord(&c->policy_pack, PolicyPack))
      .Custom("kernel_enforcement", OptRecord(&c->kernel_enforcement, KernelEnforcement))
      .Custom("agentident", OptRecord(&c->agentident, DecodeIdentStatus));
  return f.DecodeAt(v, path);
}

Status ForwarderLane(const Value& v, const std::string& path, StatusForwarderLane* l) {
  Fields f("lane");
  f.OptInt("overflow_cap_trim_failures", &l->overflow_cap_trim_failures);
  return f.DecodeAt(v, path);
}

Status Forwarder(const Value& v, const std::string& path, StatusForwarder* w) {
  Fields f("forwarder");
  f.Int("enqueued_total", &w->enqueued_total)
      .Int("pushed_total", &w->pushed_total)
      .Int("push_errors_total", &w->push_errors_total)
      .Int("overflowed_total", &w->overflowed_total)
      .Int("buffer_len", &w->buffer_len)
      .String("last_push_err", &w->last_push_err)
      .OptInt("dropped_total", &w->dropped_total)
      .Custom("dropped", Map(&w->dropped, DecodeNumber<std::int64_t>))
      .OptInt("deduped_total", &w->deduped_total)
      .Int("recovered_total", &w->recovered_total)
      .Int("in_flight", &w->in_flight)
      .Custom("hot", OptRecord(&w->hot, ForwarderLane))
      .Custom("bulk", OptRecord(&w->bulk, ForwarderLane));
  return f.DecodeAt(v, path);
}

Status DropLayer(const Value& v, const std::string& path, StatusDropLayerRow* r) {
  Fields f("drops_by_layer");
  f.String("layer", &r->layer).Int("count", &r->count).String("class", &r->cls);
  return f.DecodeAt(v, path);
}

Status DropReason(const Value& v, const std::string& path, StatusDropReasonRow* r) {
  Fields f("drops_by_reason");
  f.String("layer", &r->layer).String("reason", &r->reason).String("class", &r->cls).Int("count", &r->count);
  return f.DecodeAt(v, path);
}

Status HookSocket(const Value& v, const std::string& path, StatusHookSocket* s) {
  Fields f("hook_socket");
  f.Bool("listening", &s->listening)
      .Int("accepted", &s->accepted)
      .Int("no_frame", &s->no_frame)
      .Int("rejected", &s->rejected)
      .Int("routed", &s->routed)
      .Int("unaccounted", &s->unaccounted)
      .Int("in_flight", &s->in_flight)
      .String("mode", &s->mode)
      .Bool("mode_fallback", &s->mode_fallback)
      .Int("saturated_seconds", &s->saturated_seconds);
  return f.DecodeAt(v, path);
}

Status ConfigErr(const Value& v, const std::string& path, ConfigErrorRow* e) {
  Fields f("config_errors");
  f.String("source", &e->source)
      .String("key", &e->key)
      .String("value", &e->value)
      .String("resolved", &e->resolved)
      .String("error", &e->error);
  return f.DecodeAt(v, path);
}

Status Coalescer(const Value& v, const std::string& path, ESCoalescerCounters* c) {
  Fields early("early_emits");
  early.Int("live_window_cap", &c->early_emits.live_window_cap)
      .Int("flush", &c->early_emits.flush)
      .Int("overflow_windows", &c->early_emits.overflow_windows);
  Fields f("coalescer");
  f.Int("window_ms", &c->window_ms)
      .Int("live_windows", &c->live_windows)
      .Int("peak_live_windows", &c->peak_live_windows)
      .Int("max_live_windows", &c->max_live_windows)
      .Object("early_emits", &early)
      .Int("events", &c->events)
      .Int("bypassed", &c->bypassed)
      .Int("rows", &c->rows)
      .Int("late_bypassed", &c->late_bypassed)
      .Int("command_cap", &c->command_cap)
      .Int("overflow_folds", &c->overflow_folds)
      .Int("overflow_rows", &c->overflow_rows);
  return f.DecodeAt(v, path);
}

Status Shadow(const Value& v, const std::string& path, ESExecKeyShadowStats* s) {
  Fields f("shadow");
  f.Int("legacy_key_windows", &s->legacy_key_windows)
      .Int("command_key_windows", &s->command_key_windows)
      .Int("extra_windows", &s->extra_windows)
      .Int("saturated", &s->saturated)
      .Int("would_early_emit", &s->would_early_emit)
      .Int("live_windows_peak", &s->live_windows_peak)
      .Int("would_overflow_folds", &s->would_overflow_folds)
      .Int("would_windows", &s->would_windows);
  return f.DecodeAt(v, path);
}

Status ESCoalescer(const Value& v, const std::string& path, ESCoalescerHealth* h) {
  Fields key("exec_key");
  key.String("configured", &h->exec_key.configured)
      .String("source", &h->exec_key.source)
      .String("effective", &h->exec_key.effective)
      .Custom("config_errors", List(&h->exec_key.config_errors, ConfigErr));
  Fields f("es_coalescer");
  f.Object("exec_key", &key)
      .Custom("coalescer", OptRecord(&h->coalescer, Coalescer))
      .Custom("shadow", OptRecord(&h->shadow, Shadow))
      .String("semantics", &h->semantics);
  return f.DecodeAt(v, path);
}

Status FileRule(const Value& v, const std::string& path, FileTelemetryRule* r) {
  Fields f("filter_rules");
  f.Int("would_filter", &r->would_filter).Int("filtered", &r->filtered);
  return f.DecodeAt(v, path);
}

Status FileTelemetry(const Value& v, const std::string& path, StatusFileTelemetry* t) {
  Fields f("file_telemetry");
  f.String("mode_noise_filter", &t->mode_noise_filter)
      .String("mode_aggregation", &t->mode_aggregation)
      .Custom("config_errors", List(&t->config_errors, ConfigErr))
      .Int("would_filter_total", &t->would_filter_total)
      .Int("filtered_total", &t->filtered_total)
      .Int("would_fold_total", &t->would_fold_total)
      .Int("folded_total", &t->folded_total)
      .Int("summaries_emitted", &t->summaries_emitted)
      .Int("summary_raw_events", &t->summary_raw_events)
      .Int("passthrough_total", &t->passthrough_total)
      .Int("windows_open", &t->windows_open)
      .Int("prefix_cap_hits", &t->prefix_cap_hits)
      .Int("sample_truncated", &t->sample_truncated)
      .Double("estimated_row_reduction_pct", &t->estimated_row_reduction_pct)
      .Custom("filter_rules", Map(&t->filter_rules, FileRule));
  return f.DecodeAt(v, path);
}

Status JoinLane(const Value& v, const std::string& path, StatusJoinLane* j) {
  Fields f("join_lane");
  f.String("state", &j->state)
      .String("reason", &j->reason)
      .OptDouble("window_join_pct", &j->window_join_pct)
      .OptDouble("lifetime_join_pct", &j->lifetime_join_pct)
      .OptDouble("window_link_pct", &j->window_link_pct)
      .Int("window_attributable", &j->window_attributable)
      .Int("window_candidates", &j->window_candidates)
      .Int("window_seconds", &j->window_seconds);
  return f.DecodeAt(v, path);
}

Status HarnessConfig(const Value& v, const std::string& path, StatusHarnessConfig* h) {
  Fields f("harness_config");
  f.String("path", &h->path)
      .Bool("present", &h->present)
      .Bool("delivered", &h->delivered)
      .StringList("missing_env_keys", &h->missing_env_keys)
      .StringList("missing_hook_events", &h->missing_hook_events)
      .StringList("foreign_content", &h->foreign_content)
      .Bool("skipped_by_policy", &h->skipped_by_policy)
      .String("mode", &h->mode)
      .String("telemetry_suppressed_by", &h->telemetry_suppressed_by)
      .String("error", &h->error);
  return f.DecodeAt(v, path);
}

Status ProfileGap(const Value& v, const std::string& path, StatusHookProfileGap* g) {
  Fields f("gaps");
  f.String("user", &g->user)
      .String("settings_path", &g->settings_path)
      .String("state", &g->state)
      .StringList("missing_hook_events", &g->missing_hook_events)
      .String("error", &g->error);
  return f.DecodeAt(v, path);
}

Status HookProfiles(const Value& v, const std::string& path, StatusHookProfiles* h) {
  Fields f("hook_profiles");
  f.String("root", &h->root)
      .Bool("system_wide", &h->system_wide)
      .Int("agent_profiles", &h->agent_profiles)
      .Int("no_agent", &h->no_agent)
      .Int("covered", &h->covered)
      .Int("uncovered", &h->uncovered)
      .Custom("gaps", List(&h->gaps, ProfileGap));
  return f.DecodeAt(v, path);
}

// A block with a parser of its own package: null leaves it absent.
template <typename T, typename Parse>
Fields::Setter Parsed(std::optional<T>* out, Parse parse) {
  return [out, parse](const Value& v, const std::string&) -> Status {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    auto r = parse(v);
    if (!r) return Fail(r.error());
    *out = std::move(*r);
    return {};
  };
}

}  // namespace

Result<HealthRecord> DecodeHealthRecord(std::string_view body) {
  auto doc = json::Parse(body, {});
  if (!doc) return Fail(doc.error());
  const Value root = doc->Root();
  if (!root.IsObject()) return Fail(json::MismatchError(root, "health", "record"));
  HealthRecord r;
  Fields f("health");
  f.String("status", &r.status)
      .String("version", &r.version)
      .Int("uptime_seconds", &r.uptime_seconds)
      .Custom("proxy", Record(&r.proxy, Proxy))
      .Custom("ca", Record(&r.ca, CA))
      .StringList("agents_detected", &r.agents_detected)
      .Custom("harness_config", OptRecord(&r.harness_config, HarnessConfig))
      .Custom("hook_profiles", OptRecord(&r.hook_profiles, HookProfiles))
      .Custom("join_lane", OptRecord(&r.join_lane, JoinLane))
      .Custom("file_telemetry", OptRecord(&r.file_telemetry, FileTelemetry))
      .Custom("stats", Record(&r.stats, Stats))
      .Custom("audit_integrity", OptRecord(&r.audit_integrity, AuditIntegrity))
      .Custom("policy_pack_fires", OptMap(&r.policy_pack_fires, PackFire))
      .Custom("policy_flags", OptMap(&r.policy_flags, DecodeNumber<std::uint64_t>))
      .Custom("hook_eval_failures", OptMap(&r.hook_eval_failures, DecodeNumber<std::uint64_t>))
      .Custom("hook_late_verdicts", OptMap(&r.hook_late_verdicts, LateVerdict))
      .Custom("hook_coverage", Parsed(&r.hook_coverage, hookcoverage::ParseHookCoverage))
      .Custom("hook_unevaluated", Parsed(&r.hook_unevaluated, hookrecord::ParseHookUnevaluated))
      .Custom("notices", OptRecord(&r.notices, Notices))
      .Custom("cloud", Record(&r.cloud, Cloud))
      .Custom("agent_coverage", OptRecord(&r.agent_coverage, DecodeAgentCoverage))
      .Custom("agents_behavioural", OptList(&r.agents_behavioural, DecodeIdentAdopted))
      .Custom("forwarder", OptRecord(&r.forwarder, Forwarder))
      .Custom("drops_by_layer", OptList(&r.drops_by_layer, DropLayer))
      .Custom("drops_by_reason", OptList(&r.drops_by_reason, DropReason))
      .Custom("hook_socket", OptRecord(&r.hook_socket, HookSocket))
      .Custom("es_coalescer", OptRecord(&r.es_coalescer, ESCoalescer))
      .Custom("extensions", ObjectOnly())
      .Custom("es_frames", ObjectOnly());
  if (auto st = f.Decode(root); !st) return Fail(st.error());
  return r;
}

}  // namespace tovra::statusreport
