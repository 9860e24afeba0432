#include "internal/hookcoverage/agent_coverage.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/json/writer.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::hookcoverage {
namespace {

bool HasCap(const AgentCoverageInputs& in, std::string_view cap) {
  return in.capabilities && std::find(in.capabilities->begin(), in.capabilities->end(), cap) != in.capabilities->end();
}

}  // namespace

std::pair<std::string, std::string> DeriveExecWarden(const AgentCoverageInputs& in) {
  if (in.goos == "windows") {
    return {"unsupported", "ExecWarden is a macOS EndpointSecurity client; it is not available on this platform"};
  }
  if (!in.acked) return {"absent", "the extension has sent no heartbeat to this daemon"};
  if (!in.fresh) return {"absent", "the extension's last heartbeat is stale"};
  const std::string& w = in.exec_warden;
  const bool exec = HasCap(in, "exec");
  if (w.empty()) {
    if (in.exec_warden_auth && !exec) {
      return {"extension_capability_missing",
              "execwarden.auth is on but the connected extension does not declare the exec capability"};
    }
    return {"absent", "the connected extension reports no ExecWarden (it predates it)"};
  }
  if ((w == "shadow" || w == "enforce" || w == "degraded") && !exec) {
    return {"extension_capability_missing",
            "the extension reports exec_warden " + w + " without declaring the exec capability"};
  }
  if (w == "shadow") return {"shadow_notify", "the extension reports exec in NOTIFY-shadow: allow-and-count, nothing is blocked"};
  if (w == "degraded") {
    return {"degraded", "the extension reports its exec client degraded (untracked-latency breaker tripped)"};
  }
  if (w == "disarmed") return {"disarmed", "the extension reports its exec client is not running"};
  if (w == "enforce") return {"enforce", "the extension reports exec enforcing"};
  return {"absent", "the extension reported an unknown exec_warden word " + textfmt::QuoteText(w)};
}

AgentCoverage DeriveAgentCoverage(const AgentCoverageInputs& in) {
  AgentCoverage c;
  std::tie(c.exec_warden, c.exec_warden_reason) = DeriveExecWarden(in);
  c.extension_acked = in.acked;
  c.extension_ack_fresh = in.fresh;
  c.capabilities_declared = in.capabilities.has_value();
  if (in.capabilities) c.extension_capabilities = *in.capabilities;
  std::sort(c.extension_capabilities.begin(), c.extension_capabilities.end());
  c.daemon_version = in.daemon_version;
  c.words_rules.pack_wire = in.pack_wire;
  if (in.pack_wire < kMinWordsPackWire) {
    c.words_rules.state = "inactive";
    c.words_rules.inactive_daemons = 1;
    c.words_rules.note = fmt::format(
        "command_words/tool_types rules inactive on 1 daemon (this one: pack_wire {} < {}, served the stripped "
        "variant, which drops every rule carrying either kind)",
        in.pack_wire, kMinWordsPackWire);
  } else {
    c.words_rules.state = "served";
    c.words_rules.note = "command_words/tool_types rules are served to this daemon; they enforce on the hook lane only";
  }
  return c;
}

std::string MarshalAgentCoverage(const AgentCoverage& c) {
  json::Writer w;
  w.BeginObject();
  w.StringField("exec_warden", c.exec_warden);
  w.StringField("exec_warden_reason", c.exec_warden_reason);
  w.BoolField("extension_acked", c.extension_acked);
  w.BoolField("extension_ack_fresh", c.extension_ack_fresh);
  w.BoolField("extension_capabilities_declared", c.capabilities_declared);
  w.Key("extension_capabilities");
  w.BeginArray();
  for (const std::string& s : c.extension_capabilities) w.String(s);
  w.EndArray();
  w.StringField("network_lane", c.network_lane);
  w.StringField("network_lane_reason", c.network_lane_reason);
  w.Key("words_rules");
  w.BeginObject();
  w.IntField("pack_wire", c.words_rules.pack_wire);
  w.IntField("min_pack_wire", c.words_rules.min_pack_wire);
  w.StringField("state", c.words_rules.state);
  w.IntField("inactive_daemons", c.words_rules.inactive_daemons);
  w.StringField("note", c.words_rules.note);
  w.EndObject();
  w.StringField("daemon_version", c.daemon_version);
  w.IntField("adopted_trees", c.adopted_trees);
  w.IntField("kernel_covered_trees", c.kernel_covered_trees);
  w.IntField("ui_acting_trees", c.ui_acting_trees);
  w.EndObject();
  Result<std::string> t = w.Finish();
  return t ? *t : std::string("{}");
}

std::string TreeCoverage(std::optional<std::chrono::system_clock::time_point> adopted,
                         std::chrono::system_clock::time_point now, const AgentCoverage& block) {
  if (block.exec_warden == "enforce" && adopted && now - *adopted <= std::chrono::hours(24)) {
    return "kernel-covered (behavioural, confused-agent)";
  }
  return "not kernel-covered: exec_warden " + block.exec_warden + ", network_lane " + block.network_lane;
}

void FinishTreeCoverage(std::vector<AgentTree>& trees, AgentCoverage& block,
                        std::chrono::system_clock::time_point now) {
  block.adopted_trees = static_cast<std::int64_t>(trees.size());
  for (AgentTree& t : trees) {
    std::optional<std::chrono::system_clock::time_point> at;
    if (auto p = textfmt::ParseRFC3339(t.adopted_at)) at = *p;
    t.coverage = TreeCoverage(at, now, block);
    if (t.coverage.starts_with("kernel-covered")) ++block.kernel_covered_trees;
    if (!t.ui_access.empty()) ++block.ui_acting_trees;
  }
}

std::vector<std::string> BehaviouralDetected(const std::vector<AgentTree>& trees) {
  std::vector<std::string> out;
  for (const AgentTree& t : trees) {
    if (t.label_source == "signature") {
      if (!t.label_platform.empty()) {
        out.push_back(t.label_platform);
        continue;
      }
      if (!t.label_display.empty()) {
        out.push_back(t.label_display);
        continue;
      }
    }
    out.push_back(fmt::format("unidentified (via {}, {})", t.model_host,
                              t.root_exe.empty() ? fmt::format("pid {}", t.root_pid) : t.root_exe));
  }
  return out;
}

std::vector<std::string> DetectedPlatforms(const std::optional<std::vector<std::string>>& registry,
                                           const std::optional<std::vector<LiveSession>>& sessions,
                                           const std::vector<std::string>& otel_platforms,
                                           const std::vector<std::string>& behavioural) {
  std::set<std::string> names;
  if (registry) names.insert(registry->begin(), registry->end());
  if (sessions) {
    for (const LiveSession& s : *sessions) {
      if (s.state != "ended") names.insert(s.platform);
    }
  }
  names.insert(otel_platforms.begin(), otel_platforms.end());
  names.insert(behavioural.begin(), behavioural.end());
  names.erase("");
  return {names.begin(), names.end()};
}

}  // namespace tovra::hookcoverage
