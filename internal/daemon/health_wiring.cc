#include "internal/daemon/health_wiring.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "internal/budget/health_json.h"
#include "internal/crypto/ca.h"
#include "internal/daemon/ca_trust_repairer.h"
#include "internal/daemon/capture_health_probe.h"
#include "internal/otelrecv/lane_service.h"
#include "internal/daemon/control_plane_link.h"
#include "internal/daemon/daemon_app.h"
#include "internal/daemon/daemon_build.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/daemon/detection_wiring.h"
#include "internal/daemon/forward_proxy_slot.h"
#include "internal/daemon/local_mode.h"
#include "internal/daemon/session_wiring.h"
#include "internal/dashboard/server.h"
#include "internal/forwardproxy/h2_adapter.h"
#include "internal/hooklistener/serve.h"
#include "internal/json/writer.h"
#include "internal/procidentity/registry.h"

namespace tovra::daemon {
namespace {

dashboard::RegistrationState RegistrationOf(const controlplane::RegistrationState& s) {
  dashboard::RegistrationState out;
  out.registered = s.registered;
  out.attempts = s.attempts;
  if (s.last_error) out.last_error = s.last_error->Text();
  out.last_status = s.last_status;
  out.last_error_at = s.last_error_at;
  out.refusal = s.refusal;
  out.retry_every = s.retry_every;
  return out;
}

dashboard::PolicyPackState PolicyPackOf(const packlife::PackState& s) {
  dashboard::PolicyPackState out;
  out.source = s.source;
  out.adopted = s.adopted;
  out.signature_verified = s.signature_verified;
  out.digest = s.digest;
  out.serial = s.serial;
  out.rules = s.rules;
  out.adopted_at = s.adopted_at;
  out.last_refusal_reason = s.last_refusal_reason;
  out.last_refusal_at = s.last_refusal_at;
  out.refusals = s.refusals;
  out.self_test = s.self_test;
  out.rules_live = s.rules_live;
  out.rules_never_fire_mixed_kinds = s.rules_never_fire_mixed_kinds;
  out.rules_unfirable = s.rules_unfirable;
  out.kernel_supported = s.kernel_supported;
  out.kernel_self_test = s.kernel_self_test;
  out.kernel_rules_lowered = s.kernel_rules_lowered;
  out.kernel_rules_blocking = s.kernel_rules_blocking;
  out.kernel_rules_refused = s.kernel_rules_refused;
  return out;
}

dashboard::InterceptionState InterceptionOf(const CATrustSnapshot& s) {
  dashboard::InterceptionState out;
  out.interception_disabled_by = s.interception_disabled_by;
  out.mitm_disabled_by_ca = s.mitm_disabled_by_ca;
  out.self_check_error = s.self_check_error;
  out.self_check_at = s.self_check_at;
  out.recheck_interval = s.recheck_interval;
  out.checks = s.checks;
  out.trust_installed = s.trust_installed;
  out.trust_installed_at_start = s.trust_installed_at_start;
  out.trust_install_attempts = s.trust_install_attempts;
  out.trust_install_failed = s.trust_install_failed;
  out.trust_install_error = s.trust_install_error;
  out.trust_install_skipped = s.skipped;
  out.trust_install_skip_detail = s.skip_detail;
  out.recheck_paused = s.recheck_paused;
  return out;
}

dashboard::HookProfilesState HookProfilesOf(const onboard::HookProfilesState& s) {
  dashboard::HookProfilesState out;
  out.root = s.root;
  out.system_wide = s.system_wide;
  out.agent_profiles = s.agent_profiles;
  out.no_agent = s.no_agent;
  out.covered = s.covered;
  out.uncovered = s.uncovered;
  out.no_access = s.no_access;
  for (const onboard::HookProfileGap& g : s.gaps) {
    out.gaps.push_back({g.user, g.settings_path, g.state, g.missing_hook_events, g.error});
  }
  return out;
}

dashboard::NoticeCounters NoticesOf(const std::map<std::string, std::int64_t>& m) {
  const auto get = [&m](const char* key) -> std::int64_t {
    auto it = m.find(key);
    return it != m.end() ? it->second : 0;
  };
  const auto u = [&](const char* key) { return static_cast<std::uint64_t>(std::max<std::int64_t>(get(key), 0)); };
  dashboard::NoticeCounters n;
  n.queued = u("queued");
  n.delivered = u("delivered");
  n.dropped = u("dropped");
  n.expired = u("expired");
  n.unattributed = u("unattributed");
  n.textless = u("textless");
  n.sessions_evicted = u("sessions_evicted");
  n.pending = static_cast<int>(get("pending"));
  n.sessions = static_cast<int>(get("sessions"));
  n.ttl_seconds = get("ttl_seconds");
  n.max_per_session = static_cast<int>(get("max_per_session"));
  n.max_per_response = static_cast<int>(get("max_per_response"));
  return n;
}

// A provider of JSON text that may fail: a failure leaves the key out.
dashboard::JSONProvider FromResult(std::function<Result<std::string>()> f) {
  if (!f) return nullptr;
  return [f = std::move(f)]() -> std::optional<std::string> {
    auto text = f();
    if (!text) return std::nullopt;
    return std::move(*text);
  };
}

dashboard::JSONProvider FromText(std::function<std::string()> f) {
  if (!f) return nullptr;
  return [f = std::move(f)]() -> std::optional<std::string> { return f(); };
}

}  // namespace

void BuildHealthRecord(DaemonApp& app, const DaemonBuild& b, const std::string& policy_hash) {
  DaemonParts& parts = app.parts();
  dashboard::HealthRecordOptions o;
  o.version = app.settings().version;
  o.proxy_port = b.port;
  o.ca_cert_path = crypto::CACertPath(b.data_dir);
  o.data_dir = b.data_dir;
  o.audit_db = parts.audit_db;
  auto health = std::make_shared<dashboard::HealthRecord>(std::move(o));
  const bool local = LocalModeEnabled();
  health->SetLocalMode(local);
  health->SetRemoteTerminate(b.config && b.config->remote_terminate_enabled);
  health->SetCloudStatus(!local);
  parts.health = health;

  dashboard::AuditChainOptions co;
  co.db = parts.audit_db;
  co.policy_hash = policy_hash;
  co.err = app.settings().err != nullptr ? app.settings().err : &std::cerr;
  parts.audit_chain = std::make_shared<dashboard::AuditChain>(std::move(co));
  // The chain verification, then the statistics refresh.
  parts.audit_chain->StartVerification();
  parts.audit_chain->StartStatsRefresh();
}

void WireHealthProviders(DaemonApp& app, const DaemonBuild& b) {
  DaemonParts& parts = app.parts();
  std::shared_ptr<dashboard::HealthRecord> health = parts.health;
  if (!health) return;
  dashboard::HealthProviders& p = health->providers();
  const HookLaneParts& lane = parts.hook_lane;

  // The live-view block: the local API server's stream clients and pollers.
  if (parts.api_server) {
    p.live_view = [weak = std::weak_ptr<dashboard::Server>(parts.api_server)] {
      dashboard::LiveViewCounters c;
      if (auto s = weak.lock()) {
        const dashboard::PollStats st = s->pollStats();
        c.pollers_skipped_no_clients = st.skipped_no_clients;
        c.sse_clients = static_cast<int>(st.sse_clients);
        c.graph_clients = static_cast<int>(st.graph_clients);
        c.http_stream_clients = static_cast<int>(st.http_stream_clients);
      }
      return c;
    };
  }

  // The cloud block.
  if (ControlPlaneLink* link = parts.control_plane.get()) {
    if (link->registration_probe) {
      health->SetRegistrationProbe([f = link->registration_probe] { return RegistrationOf(f()); });
    }
    if (link->token_persist_probe) health->SetTokenPersistProbe(link->token_persist_probe);
    if (link->device_key_probe) health->SetDeviceKeyProbe(link->device_key_probe);
  }
  const bool pack_source = b.config && b.config->policy_source.UsePack();
  health->SetPolicyPackProbe([pack = parts.active_pack, pack_source] {
    packlife::PackState s;
    if (pack) {
      s = pack->Snapshot(pack_source);
    } else {
      s.source = pack_source ? "pack" : "legacy";
    }
    return PolicyPackOf(s);
  });
  if (std::shared_ptr<cloud::Client> client = parts.cloud_client) {
    health->SetAuthLaneProbe([client] { return static_cast<int>(client->AuthLane().value()); });
  }
  health->SetAgentIdentProbe([&app] { return IdentStatusSnapshot(app); });

  // Proxy, interception and upstream.
  health->SetInterceptionProbe(
      [repairer = parts.ca_trust_repairer] { return InterceptionOf(InterceptionSnapshot(repairer.get())); });
  if (auto slot = std::dynamic_pointer_cast<ForwardProxySlot>(b.proxy)) {
    p.upstream = [slot] {
      const forwardproxy::UpstreamStats s = slot->proxy().GetUpstreamStats();
      return std::pair<std::string, bool>(s.ToJSON(), s.Healthy());
    };
    p.h2_intercept = [] { return std::optional<std::string>(forwardproxy::H2StatsJSON(forwardproxy::H2InterceptStats())); };
  }

  // Probe payloads.
  if (parts.hook_profiles_snapshot) {
    health->SetHookProfilesProbe([f = parts.hook_profiles_snapshot] { return HookProfilesOf(f()); });
  }
  if (parts.file_telemetry_health) health->SetFileTelemetryProbe(parts.file_telemetry_health);
  if (auto budget = parts.forwarder_views.budget_health) {
    health->SetBudgetProbe([budget]() -> std::optional<std::string> {
      auto h = budget();
      if (!h) return std::nullopt;
      auto text = budget::EncodeHealth(*h);
      if (!text) return std::nullopt;
      return std::move(*text);
    });
  }
  WireBehavioralProbe(*health, app.behavioral_cut());

  // The forwarder.
  p.forwarder_health = FromResult(parts.forwarder_views.health_json);
  if (auto counters = parts.forwarder_views.counters) {
    p.forwarder_counters = [counters] {
      const ForwarderCounters c = counters();
      return dashboard::ForwarderCounters{c.enqueued, c.pushed, c.push_errors, c.overflowed, c.dropped};
    };
  }

  // The hook lane's ledgers.
  if (lane.pack_fires_health) {
    p.policy_pack_fires = [f = lane.pack_fires_health] {
      std::map<std::string, dashboard::PolicyPackFire> out;
      for (const auto& [rule, fe] : f()) out[rule] = {fe.first, fe.second};
      return out;
    };
  }
  p.hook_eval_failures = lane.eval_failures_health;
  if (std::shared_ptr<matcher::MatcherRecords> m = lane.matcher_records; m && m->On()) {
    p.matcher_records = [m] { return m->Snapshot(); };
  }
  if (lane.intake) {
    // A weak reference: the intake's judges read the record.
    p.hook_late_verdicts = [weak = std::weak_ptr<hooklistener::Intake>(lane.intake)] {
      std::map<std::string, dashboard::HookLateVerdict> out;
      std::shared_ptr<hooklistener::Intake> intake = weak.lock();
      for (auto c : {hooklistener::LateVerdicts::kAllow, hooklistener::LateVerdicts::kAsk,
                     hooklistener::LateVerdicts::kDeny}) {
        const hooklistener::LateCounts n = intake ? intake->late.Get(c) : hooklistener::LateCounts{};
        out[std::string(hooklistener::LateVerdicts::Name(c))] = {n.awaited, n.late};
      }
      return out;
    };
  }
  p.hook_coverage = FromText(lane.hook_coverage_health);
  p.hook_unevaluated = FromText(lane.hook_unevaluated_health);
  p.command_words = lane.command_words_health;
  p.inferred_paths_fallback = lane.inferred_paths_health;
  p.script_read = FromText(lane.script_read_health);
  p.input_recorder = [&app] { return std::optional<std::string>(app.InputRecorderStats().ToJson()); };
  p.hook_sender_tokens = lane.sender_tokens_health;
  p.resolved_programs = lane.resolved_programs_health;
  if (lane.notice_counters_health) {
    p.notices = [f = lane.notice_counters_health] { return NoticesOf(f()); };
  }
  if (std::shared_ptr<procidentity::Registry> reg = parts.proc_registry) {
    p.process_registry = [reg] { return std::optional<std::string>(procidentity::SizesJSON(reg->Sizes())); };
  }
  p.hook_socket = FromResult(lane.socket_stats);

  // The drop accounting of the hub's counter.
  p.drop_counter = parts.drop_counter;

  // The OTLP lane's block and the platforms it heard from by their own
  // service names in the last 5 minutes; the capture-health snapshot.
  if (std::shared_ptr<otelrecv::OTelReceiverService> lane = parts.otel_lane) {
    health->SetOTelReceiverProbe([lane] { return std::optional<std::string>(lane->Health()); });
    p.agents_detected = [lane] { return lane->receiver().ReportedPlatforms(std::chrono::minutes(5)); };
  }
  if (std::shared_ptr<capturehealth::Tracker> tracker = parts.capture_health) {
    p.capture_health = [tracker] { return std::optional<std::string>(capturehealth::ToJSON(CaptureHealthProbe(*tracker))); };
  }

  // Detection: the attrition ledger and the trust boundary.
  WireDetectionHealth(parts, p);
}

void WireHeartbeatLedger(controlplane::HeartbeatDeps& d, const std::shared_ptr<dashboard::HealthRecord>& health) {
  if (!health) return;
  d.record_success = [health] { health->RecordHeartbeat(); };
  d.record_failure = [health](int status, const Error& err) { health->RecordHeartbeatFailure(status, &err); };
  d.record_pack_enforcement = [health](packflag::State s) { health->SetPackEnforcement(s); };
}

}  // namespace tovra::daemon
