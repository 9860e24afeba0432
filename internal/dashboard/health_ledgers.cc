// The ledgers of the health record: one provider per key, placed in the
// order of assembly, the notice counters, the drop accounting and the
// detection attrition.
#include <algorithm>

#include "internal/audit/db.h"
#include "internal/dashboard/health_object.h"
#include "internal/dashboard/health_record.h"
#include "internal/drops/default.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

constexpr std::string_view kDeliveredMeans = "attached to a hook response frame; not proof a human read it";
constexpr std::string_view kLateVerdictDecisions[] = {"allow", "ask", "deny"};

void AddJSON(HealthObject& rec, std::string_view key, const JSONProvider& f) {
  if (!f) return;
  if (auto v = f()) rec.Raw(key, *v);
}

void AddCounts(HealthObject& rec, std::string_view key, const CountsProvider& f) {
  if (f) rec.CountMap(key, f());
}

std::string NoticesBlock(const NoticeCounters& n) {
  HealthObject o;
  o.Uint("queued", n.queued);
  o.Uint("delivered", n.delivered);
  o.Uint("dropped", n.dropped);
  o.Uint("expired", n.expired);
  o.Uint("unattributed", n.unattributed);
  o.Uint("textless", n.textless);
  o.Int("pending", n.pending);
  o.Int("sessions", n.sessions);
  o.Uint("sessions_evicted", n.sessions_evicted);
  o.Int("ttl_seconds", n.ttl_seconds);
  o.Int("max_per_session", n.max_per_session);
  o.Int("max_per_response", n.max_per_response);
  o.Str("delivered_means", kDeliveredMeans);
  return o.Text();
}

std::string JoinLaneBlock(const JoinLaneStatus& lane) {
  HealthObject o;
  o.Str("state", lane.state);
  o.Str("reason", lane.reason);
  if (lane.window_join_pct) o.Double("window_join_pct", *lane.window_join_pct);
  if (lane.lifetime_join_pct) o.Double("lifetime_join_pct", *lane.lifetime_join_pct);
  if (lane.window_link_pct) o.Double("window_link_pct", *lane.window_link_pct);
  o.Uint("window_attributable", lane.window_attributable);
  o.Uint("window_candidates", lane.window_candidates);
  o.Int("window_seconds", lane.window_seconds);
  return o.Text();
}

}  // namespace

void HealthRecord::AddLedgers(HealthObject& rec) const {
  AddJSON(rec, "forwarder", p_.forwarder_health);
  if (audit::DB* db = opts_.audit_db.get()) {
    json::Writer w;
    audit::WriteIntegrityStatusJSON(w, db->IntegrityStatus());
    if (auto text = w.Finish()) rec.Trusted("audit_quick_check", std::move(*text));
  }
  AddCounts(rec, "policy_flags", p_.policy_flags);
  if (p_.policy_pack_fires) {
    HealthObject fires;
    for (const auto& [rule, f] : p_.policy_pack_fires()) {
      HealthObject one;
      one.Uint("fires", f.fires);
      one.Uint("enforced", f.enforced);
      fires.Obj(rule, one);
    }
    rec.Obj("policy_pack_fires", fires);
  }
  AddCounts(rec, "hook_eval_failures", p_.hook_eval_failures);
  AddCounts(rec, "matcher_records", p_.matcher_records);
  if (p_.hook_late_verdicts) {
    const auto got = p_.hook_late_verdicts();
    HealthObject late;
    for (std::string_view decision : kLateVerdictDecisions) {
      auto it = got.find(std::string(decision));
      const HookLateVerdict v = it != got.end() ? it->second : HookLateVerdict{};
      HealthObject one;
      one.Uint("awaited", v.awaited);
      one.Uint("late", v.late);
      late.Obj(decision, one);
    }
    rec.Obj("hook_late_verdicts", late);
  }
  AddJSON(rec, "hook_coverage", p_.hook_coverage);
  AddJSON(rec, "hook_unevaluated", p_.hook_unevaluated);
  if (p_.command_words) {
    HealthObject words;
    for (const auto& [label, by_platform] : p_.command_words()) words.CountMap(label, by_platform);
    rec.Obj("command_words", words);
  }
  AddCounts(rec, "hook_inferred_paths_fallback", p_.inferred_paths_fallback);
  AddJSON(rec, "script_read", p_.script_read);
  AddJSON(rec, "system_pac", p_.system_pac);
  AddJSON(rec, "input_recorder", p_.input_recorder);
  AddCounts(rec, "hook_sender_tokens", p_.hook_sender_tokens);
  AddCounts(rec, "hook_resolved_programs", p_.resolved_programs);
  if (p_.notices) rec.Trusted("notices", NoticesBlock(p_.notices()));
  AddJSON(rec, "trust_boundary", p_.trust_boundary);
  AddJSON(rec, "process_registry", p_.process_registry);
  AddJSON(rec, "incarnations", p_.incarnations);
  AddJSON(rec, "hook_socket", p_.hook_socket);
  AddJSON(rec, "es_frames", p_.es_frames);
  AddJSON(rec, "es_coalescer", p_.es_coalescer);
}

void HealthRecord::AddDrops(HealthObject& rec) const {
  drops::Counter* counter = p_.drop_counter ? p_.drop_counter.get() : drops::Default();
  const drops::Stats s = counter != nullptr ? counter->Stats() : drops::Stats{};
  HealthObject totals;
  totals.Uint("total_recorded", s.total_recorded);
  totals.Uint("total_flushed", s.total_flushed);
  totals.Uint("pending_buckets", s.pending_buckets);
  totals.Uint("unclassified", s.unclassified);
  totals.Uint("hold_cap_flushes", s.hold_cap_flushes);
  rec.Obj("drops", totals);

  struct LayerRow {
    std::string layer;
    std::string_view cls;
    std::uint64_t count;
  };
  std::vector<LayerRow> layers;
  if (counter != nullptr) {
    for (const auto& [lc, n] : counter->DroppedByLayerClass()) {
      if (n > 0) layers.push_back({lc.layer, drops::String(lc.cls), n});
    }
  }
  std::sort(layers.begin(), layers.end(), [](const LayerRow& a, const LayerRow& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.layer != b.layer) return a.layer < b.layer;
    return a.cls < b.cls;
  });
  std::string list = "[";
  for (std::size_t i = 0; i < layers.size(); ++i) {
    HealthObject o;
    o.Str("layer", layers[i].layer);
    o.Uint("count", layers[i].count);
    o.Str("class", layers[i].cls);
    if (i != 0) list += ',';
    list += o.Text();
  }
  list += ']';
  rec.Trusted("drops_by_layer", std::move(list));

  // The counter's own order: layer, count descending, reason, class.
  list = "[";
  if (counter != nullptr) {
    bool first = true;
    for (const drops::ReasonCount& r : counter->DroppedByReason()) {
      HealthObject o;
      o.Str("layer", r.layer);
      o.Str("reason", r.reason);
      o.Str("class", drops::String(r.cls));
      o.Uint("count", r.count);
      if (!first) list += ',';
      first = false;
      list += o.Text();
    }
  }
  list += ']';
  rec.Trusted("drops_by_reason", std::move(list));
}

void HealthRecord::AddAttrition(HealthObject& rec) const {
  static const EmptyAttrition kEmpty;
  const AttritionSource& src = p_.attrition ? *p_.attrition : kEmpty;
  const AttritionStats a = src.Attrition();
  HealthObject o;
  o.Uint("candidates_seen", a.candidates_seen);
  o.Uint("emitted", a.emitted);
  o.Uint("dropped", a.dropped);
  o.Uint("discarded_total", a.discarded_total);
  o.CountMap("discarded_by_gate", a.discarded_by_gate);
  o.Bool("balances", a.balances);
  o.Bool("window_observed", a.window_observed);
  o.Uint("window_candidates", a.window_candidates);
  o.Uint("window_emitted", a.window_emitted);
  o.CountMap("window_discarded_by_gate", a.window_discarded_by_gate);
  o.Int("window_seconds", a.window_seconds);
  o.Uint("intents_recorded", a.intents_recorded);
  o.Uint("window_intents_recorded", a.window_intents_recorded);
  rec.Obj("divergence_attrition", o);
  rec.Trusted("join_lane", JoinLaneBlock(a.lane ? *a.lane : src.ComputeLane(a)));
}

}  // namespace tovra::dashboard
