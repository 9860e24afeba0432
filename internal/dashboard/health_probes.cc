// The hook-configuration and hook-profile blocks, the probe payloads and
// the live view.
#include "internal/dashboard/health_object.h"
#include "internal/dashboard/health_record.h"

namespace tovra::dashboard {
namespace {

std::string HarnessConfigBlock(const HarnessConfigState& s, std::string& status) {
  HealthObject o;
  o.Str("path", s.path);
  o.Bool("present", s.present);
  o.Bool("delivered", s.delivered);
  if (!s.missing_env_keys.empty()) o.StrList("missing_env_keys", s.missing_env_keys);
  if (!s.missing_hook_events.empty()) o.StrList("missing_hook_events", s.missing_hook_events);
  if (!s.foreign_content.empty()) o.StrList("foreign_content", s.foreign_content);
  if (s.skipped_by_policy) o.Bool("skipped_by_policy", true);
  if (!s.mode.empty()) o.Str("mode", s.mode);
  if (!s.telemetry_suppressed_by.empty()) o.Str("telemetry_suppressed_by", s.telemetry_suppressed_by);
  if (!s.error.empty()) o.Str("error", s.error);
  // A file left out on purpose (delivery skipped by policy) is no gap.
  if (!s.delivered && !(s.skipped_by_policy && !s.present)) Lower(status);
  return o.Text();
}

std::string HookProfilesBlock(const HookProfilesState& s, std::string& status) {
  HealthObject o;
  o.Str("root", s.root);
  o.Bool("system_wide", s.system_wide);
  o.Int("agent_profiles", s.agent_profiles);
  o.Int("no_agent", s.no_agent);
  o.Int("covered", s.covered);
  o.Int("uncovered", s.uncovered);
  o.Int("no_access", s.no_access);
  if (!s.gaps.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < s.gaps.size(); ++i) {
      const HookProfileGap& g = s.gaps[i];
      HealthObject gap;
      gap.Str("user", g.user);
      gap.Str("settings_path", g.settings_path);
      gap.Str("state", g.state);
      if (!g.missing_hook_events.empty()) gap.StrList("missing_hook_events", g.missing_hook_events);
      if (!g.error.empty()) gap.Str("error", g.error);
      if (i != 0) list += ',';
      list += gap.Text();
    }
    list += ']';
    o.Trusted("gaps", std::move(list));
  }
  if (s.uncovered > 0) Lower(status);
  return o.Text();
}

void AddPayload(HealthObject& rec, std::string_view key, const JSONProvider& probe) {
  if (!probe) return;
  if (auto v = probe()) rec.Raw(key, *v);
}

}  // namespace

void HealthRecord::AddProbeBlocks(HealthObject& rec, std::string& status) const {
  if (p_.harness_config) rec.Trusted("harness_config", HarnessConfigBlock(p_.harness_config(), status));
  if (p_.hook_profiles) rec.Trusted("hook_profiles", HookProfilesBlock(p_.hook_profiles(), status));
  AddPayload(rec, "device_key", p_.device_key);
  AddPayload(rec, "file_telemetry", p_.file_telemetry);
  AddPayload(rec, "otel_receiver", p_.otel_receiver);
  AddPayload(rec, "proxy_client_lookups", p_.proxy_client_lookups);
  AddPayload(rec, "budget", p_.budget);
  AddPayload(rec, "behavioral", p_.behavioral);
  if (p_.agent_coverage) {
    auto [trees, coverage] = p_.agent_coverage();
    if (!trees || !rec.Raw("agents_behavioural", *trees)) rec.Null("agents_behavioural");
    if (!rec.Raw("agent_coverage", coverage)) rec.Null("agent_coverage");
  }
  if (audit::DB* db = opts_.audit_db.get()) {
    const audit::RecentRingStats ring = db->RecentStats();
    const LiveViewCounters live = p_.live_view ? p_.live_view() : LiveViewCounters{};
    HealthObject o;
    o.Int("ring_entries", ring.held);
    o.Int("ring_bytes", ring.bytes);
    o.Int("ring_total_added", ring.total);
    o.Int("evicted_by_bytes", ring.evicted_bytes);
    o.Int("evicted_by_rotation", ring.evicted_rotation);
    o.Bool("window_truncated_by_bytes", ring.evicted_bytes > 0);
    o.Uint("pollers_skipped_no_clients", live.pollers_skipped_no_clients);
    o.Int("sse_clients", live.sse_clients);
    o.Int("graph_clients", live.graph_clients);
    o.Int("http_stream_clients", live.http_stream_clients);
    rec.Obj("live_view", o);
  }
}

}  // namespace tovra::dashboard
