#include "internal/daemon/detection_wiring.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include "internal/daemon/daemon_app.h"
#include "internal/daemon/package_tables.h"
#include "internal/divergence/approval.h"
#include "internal/divergence/filter.h"
#include "internal/divergence/hosts.h"
#include "internal/divergence/intents.h"
#include "internal/divergence/ledger.h"
#include "internal/divergence/subprocess.h"
#include "internal/divergence/trust_oracle.h"
#include "internal/drops/default.h"
#include "internal/hookverdict/shapes.h"
#include "internal/ids/event_id.h"
#include "internal/log/log.h"
#include "internal/outbound/url.h"
#include "internal/procidentity/registry.h"
#include "internal/textfmt/quote.h"
#include "internal/trust/boundary.h"

namespace tovra::daemon {
namespace {

// One line per host per 5 minutes; the map starts over at 1024 hosts.
class HostLogLimiter {
 public:
  bool Allow(std::string_view host) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    const std::string h(host);
    if (auto it = last_.find(h); it != last_.end() && now - it->second < kSuppressionLogInterval) return false;
    if (last_.size() >= kSuppressionLogHosts) last_.clear();
    last_[h] = now;
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

HostLogLimiter& SuppressionLines() {
  static HostLogLimiter* limiter = new HostLogLimiter();
  return *limiter;
}

std::string LowerTrimmed(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  std::string out(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

dashboard::JoinLaneStatus LaneOf(const divergence::JoinLaneStatus& l) {
  return dashboard::JoinLaneStatus{l.state,           l.reason,
                                   l.window_join_pct, l.lifetime_join_pct,
                                   l.window_link_pct, l.window_attributable,
                                   l.window_candidates, l.window_seconds};
}

divergence::AttritionStats FromDashboard(const dashboard::AttritionStats& a) {
  divergence::AttritionStats s;
  s.candidates_seen = a.candidates_seen;
  s.emitted = a.emitted;
  s.dropped = a.dropped;
  s.discarded_total = a.discarded_total;
  s.discarded_by_gate = a.discarded_by_gate;
  s.balances = a.balances;
  s.window_observed = a.window_observed;
  s.window_candidates = a.window_candidates;
  s.window_emitted = a.window_emitted;
  s.window_discarded_by_gate = a.window_discarded_by_gate;
  s.window_seconds = a.window_seconds;
  s.intents_recorded = a.intents_recorded;
  s.window_intents_recorded = a.window_intents_recorded;
  return s;
}

// The health record's attrition source: the process-wide ledger.
class LedgerAttrition final : public dashboard::AttritionSource {
 public:
  dashboard::AttritionStats Attrition() const override {
    const divergence::AttritionStats s = divergence::Ledger().Attrition();
    dashboard::AttritionStats a;
    a.candidates_seen = s.candidates_seen;
    a.emitted = s.emitted;
    a.dropped = s.dropped;
    a.discarded_total = s.discarded_total;
    a.discarded_by_gate = s.discarded_by_gate;
    a.balances = s.balances;
    a.window_observed = s.window_observed;
    a.window_candidates = s.window_candidates;
    a.window_emitted = s.window_emitted;
    a.window_discarded_by_gate = s.window_discarded_by_gate;
    a.window_seconds = s.window_seconds;
    a.intents_recorded = s.intents_recorded;
    a.window_intents_recorded = s.window_intents_recorded;
    if (s.lane) a.lane = LaneOf(*s.lane);
    return a;
  }
  dashboard::JoinLaneStatus ComputeLane(const dashboard::AttritionStats& stats) const override {
    return LaneOf(FromDashboard(stats).JoinLane());
  }
};

}  // namespace

divergence::HostTest ExfilSuppressionAllowlist(const cloud::DaemonConfig* config) {
  std::set<std::string, std::less<>> hosts;
  const auto url_host = [&hosts](std::string_view url) {
    auto parsed = outbound::ParseURL(url);
    if (!parsed) return;
    if (std::string h = divergence::NormalizeHost(parsed->Hostname()); !h.empty()) hosts.insert(std::move(h));
  };
  const bool have = config != nullptr;
  url_host(have && !config->ingest_url.empty() ? std::string_view(config->ingest_url) : cloud::kDefaultIngestURL);
  url_host(have && !config->api_url.empty() ? std::string_view(config->api_url) : cloud::kDefaultAPIURL);
  if (have) {
    for (const std::string& entry : config->azure_openai_resources) {
      if (std::string h = divergence::NormalizeHost(entry); !h.empty()) {
        hosts.insert(std::move(h));
        continue;
      }
      log::Warn(
          "exfil allowlist: IGNORING unusable azure_openai_resources entry {} — expected a bare hostname like "
          "myresource.openai.azure.com (no scheme, no path, no port); credential_exfil will still fire for it",
          textfmt::QuoteText(entry));
    }
  }
  if (!hosts.empty()) {
    log::Info(
        "exfil allowlist: {} exact host(s) will not raise credential_exfil/undeclared_subprocess (own control plane + "
        "operator Azure entries)",
        hosts.size());
  }
  return [hosts = std::move(hosts)](std::string_view host) {
    return divergence::IsSuppressionSafeProviderHost(host) || hosts.contains(divergence::NormalizeHost(host));
  };
}

void RecordUnverifiedSuppression(std::string_view host) {
  drops::Record(Tables().drops.exfil_suppressed.provider_name_chosen_by_process, "NET_CONNECT");
  if (!SuppressionLines().Allow(host)) return;
  log::Warn(
      "exfil check suppressed on an UNVERIFIED provider name {} — the process chose this hostname (SNI), so the "
      "allowlist match is not corroborated. This line is rate limited to one per host per 5m0s; the EXACT count is "
      "exfil_suppressed/provider_name_chosen_by_process.",
      textfmt::QuoteText(host));
}

void BuildDetection(DaemonParts& parts, const cloud::DaemonConfig* config) {
  DetectionParts& d = parts.detection;
  d.intents = divergence::NewIntentTracker();
  const divergence::HostTest allow = ExfilSuppressionAllowlist(config);
  d.taint = std::make_shared<divergence::TaintTracker>();
  d.taint->SetAllowlist(allow);
  d.taint->SetUnverifiedSuppressionObserver(RecordUnverifiedSuppression);
  d.subprocess = std::make_shared<divergence::SubprocessDetector>(d.intents);
  d.subprocess->SetAllowlist(allow);
  d.subprocess->SetUnverifiedSuppressionObserver(RecordUnverifiedSuppression);
  d.approvals = std::make_shared<divergence::ApprovalTracker>();
  d.divergence_dedup = std::make_shared<divergence::EmitDedup>(kDetectionDedupTTL);
  d.subprocess_dedup = std::make_shared<divergence::EmitDedup>(kDetectionDedupTTL);
  d.hook_pack_dedup = std::make_shared<divergence::EmitDedup>(kDetectionDedupTTL);
  d.kernel_deny_dedup = std::make_shared<divergence::EmitDedup>(kKernelDenyDedupTTL);
}

void WireDetectionBoundary(DaemonParts& parts) {
  DetectionParts& d = parts.detection;
  d.boundary = trust::NewBoundary();
  divergence::SetTrustOracle([b = d.boundary](std::int64_t pid) { return b->Contains(pid); });
  if (std::shared_ptr<procidentity::Registry> reg = parts.proc_registry) {
    if (d.taint) {
      d.taint->SetLineageResolver([reg](std::int64_t pid, std::int64_t ancestor) {
        return reg->IsDescendantOf(pid, ancestor);
      });
    }
    if (d.subprocess) d.subprocess->SetAncestry([reg](std::int64_t pid) { return reg->RootAncestor(pid); });
  }
  if (std::shared_ptr<onboard::HarnessHooks> hooks = parts.harness_hooks) {
    d.hook_commands = [hooks] { return hooks->Current(); };
  }
}

void ObserveBoundaryExec(const DetectionParts& d, std::int64_t pid, std::int64_t ppid, std::string_view exe,
                         const std::vector<std::string>& argv, bool agent_root) {
  const std::shared_ptr<const trust::CommandSet> set = d.hook_commands ? d.hook_commands() : nullptr;
  trust::ObserveExec(d.boundary.get(), set.get(), pid, ppid, exe, argv, agent_root);
}

void ObserveBoundaryExit(const DetectionParts& d, std::int64_t pid) { trust::Forget(d.boundary.get(), pid); }

bool RecordHookDeclaredIntent(DaemonApp& app, std::string_view cloud_session_id,
                              const hooklistener::HookIntentEnvelope& env, hookrecord::AnchorClass anchor_class) {
  const std::shared_ptr<divergence::IntentTracker> tracker = app.parts().detection.intents;
  if (!tracker) return false;
  const hookwire::Event& e = env.evt;
  const auto& reasons = Tables().drops.hook_intent;
  const auto skip = [&e](const drops::Reason& r) {
    drops::Record(r, e.tool_name);
    return false;
  };
  if (hookverdict::IsNarrativeTool(e.tool_name)) return skip(reasons.narrative_tool);
  if (LowerTrimmed(e.phase) == "post") return skip(reasons.post_phase);
  if (env.anchor_pid <= 0) return skip(reasons.no_anchor_pid);
  if (anchor_class == hookrecord::AnchorClass::kReused) return skip(reasons.declared_intent_skipped_pid_reused);
  std::vector<std::string> paths = e.canonical_paths;
  if (paths.empty() && !e.tool_input.empty()) paths = divergence::ExtractDeclaredPaths(e.tool_input);
  std::string command = e.declared_command;
  if (command.empty() && !e.tool_input.empty()) command = divergence::ExtractDeclaredCommand(e.tool_input);
  if (paths.empty() && command.empty()) return skip(reasons.no_declared_content);
  std::string id = ids::NewEventID();
  const CausalLinks::SetIfAbsentResult link = app.ToolCausalSetIfAbsent(env.anchor_pid, id);
  if (!link.stored) {
    if (link.full) return skip(reasons.causal_map_full);
    return skip(link.existing == CausalLane::kProxy ? reasons.proxy_link_present : reasons.untagged_link_present);
  }
  divergence::DeclaredIntent intent;
  intent.ToolUseID = std::move(id);
  intent.SessionID = cloud_session_id;
  intent.AgentID = e.platform;
  intent.PID = env.anchor_pid;
  intent.ToolName = e.tool_name;
  intent.DeclaredPaths = std::move(paths);
  intent.DeclaredCommand = std::move(command);
  intent.Timestamp = std::chrono::system_clock::now();
  tracker->Record(std::move(intent));
  return true;
}

void WireDetectionHealth(const DaemonParts& parts, dashboard::HealthProviders& p) {
  p.attrition = std::make_shared<LedgerAttrition>();
  if (std::shared_ptr<trust::Boundary> b = parts.detection.boundary) {
    p.trust_boundary = [b] { return std::optional<std::string>(trust::StatsJSON(b->Snapshot())); };
  }
}

}  // namespace tovra::daemon
