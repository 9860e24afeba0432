#include <fmt/format.h>

#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/statusreport/report.h"
#include "internal/statusreport/sections.h"

namespace tovra::statusreport {

Result<StatusAgentsReport> DecodeStatusAgents(std::string_view body) {
  auto doc = json::Parse(body, {});
  if (!doc) return Fail(doc.error());
  StatusAgentsReport r;
  json::Fields cloud("cloud");
  cloud.Custom("agentident", [&r](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      r.agentident.reset();
      return {};
    }
    IdentStatus s;
    auto st = DecodeIdentStatus(v, path, &s);
    r.agentident = std::move(s);
    return st;
  });
  json::Fields f("statusAgentsReport");
  f.String("version", &r.version)
      .Custom("agents_detected",
              [&r](const json::Value& v, const std::string& path) -> Status {
                r.agents_detected.clear();
                r.agents_detected_given = !v.IsNull();
                if (v.IsNull()) return {};
                if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of strings"));
                for (json::Value e : v.Elements()) {
                  if (!e.IsNull() && !e.IsString()) return Fail(json::MismatchError(e, path, "string"));
                  r.agents_detected.emplace_back(e.String());
                }
                return {};
              })
      .Custom("agents_behavioural",
              [&r](const json::Value& v, const std::string& path) -> Status {
                if (v.IsNull()) {
                  r.agents_behavioural.reset();
                  return {};
                }
                if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list"));
                std::vector<IdentAdopted> list;
                for (json::Value e : v.Elements()) {
                  IdentAdopted a;
                  if (auto st = DecodeIdentAdopted(e, path, &a); !st) return st;
                  list.push_back(std::move(a));
                }
                r.agents_behavioural = std::move(list);
                return {};
              })
      .Custom("agent_coverage",
              [&r](const json::Value& v, const std::string& path) -> Status {
                if (v.IsNull()) {
                  r.agent_coverage.reset();
                  return {};
                }
                AgentCoverage c;
                auto st = DecodeAgentCoverage(v, path, &c);
                r.agent_coverage = std::move(c);
                return st;
              })
      .Object("cloud", &cloud);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  return r;
}

std::string FormatStatusAgents(const StatusAgentsReport& r) {
  std::string out = fmt::format("Tovra agents (daemon {})\n\n", r.version);
  if (!r.agents_behavioural && !r.agent_coverage) {
    return out +
           "  This daemon predates agent coverage reporting (no agents_behavioural / agent_coverage on /health).\n"
           "  Nothing below is a verdict.\n";
  }
  if (!r.agents_detected.empty()) out += fmt::format("  Agents Detected: {}\n\n", fmt::join(r.agents_detected, ", "));
  if (r.agent_coverage) out += FormatAgentCoverage(*r.agent_coverage, "  ") + "\n";
  const std::vector<IdentAdopted> none;
  const auto& trees = r.agents_behavioural ? *r.agents_behavioural : none;
  out += fmt::format("  Adopted trees: {}\n", trees.size());
  for (const auto& a : trees) {
    out += fmt::format("    - {}\n", a.label.empty() ? "Unidentified agent" : a.label);
    out += fmt::format("        code identity: {}\n", a.code_identity);
    out += fmt::format(
        "        root pid {} \u00b7 talker pid {} \u00b7 model host {} \u00b7 lane {} \u00b7 attribution {}\n",
        a.root_pid, a.talker_pid, a.model_host, a.lane, a.attribution);
    out += fmt::format("        tier {} \u00b7 adopted {}\n", a.tier, a.adopted_at);
    if (!a.coverage.empty()) out += fmt::format("        coverage: {}\n", a.coverage);
    if (!a.ui_access.empty()) {
      out += fmt::format("        UI automation: {} \u2014 {}\n", fmt::join(a.ui_access, ", "),
                         a.caveat.empty() ? "can act through the UI, not enforced" : a.caveat);
    } else if (!a.caveat.empty()) {
      out += fmt::format("        {}\n", a.caveat);
    }
  }
  if (r.agentident) {
    const IdentStatus& id = *r.agentident;
    if (!id.ui_access_unknown.empty()) out += fmt::format("    UI-automation grants unknown: {}\n", id.ui_access_unknown);
    out += "\n  Exclusions (by reason, since daemon start):\n";
    bool any = false;
    constexpr std::string_view kPrefix = "excluded:";
    for (const auto& [name, n] : id.counters) {
      if (name.rfind(kPrefix, 0) != 0) continue;
      any = true;
      out += fmt::format("    {}: {}\n", name.substr(kPrefix.size()), n);
    }
    if (!any) out += "    none\n";
    if (!id.excluded.empty()) {
      out += "  Recently excluded roots:\n";
      for (const auto& e : id.excluded) {
        out += fmt::format("    - pid {} {} via {} \u00b7 {} \u00b7 {} hit(s), last {}\n", e.root_pid, e.code_identity,
                           e.model_host, e.reason, e.hits, e.last_at);
      }
    }
  }
  out += "\n  Live grants: not reported in this build (deferred).\n";
  return out;
}

namespace {

void StringList(json::Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void WriteAdopted(json::Writer& w, const IdentAdopted& a) {
  using json::Omit;
  w.BeginObject();
  w.IntField("root_pid", a.root_pid);
  w.IntField("root_start_us", a.root_start_us);
  w.IntField("talker_pid", a.talker_pid);
  w.StringField("code_identity", a.code_identity);
  w.StringField("model_host", a.model_host);
  w.StringField("lane", a.lane);
  w.StringField("attribution", a.attribution);
  w.StringField("tier", a.tier);
  w.StringField("label", a.label);
  w.StringField("label_source", a.label_source);
  w.StringField("caveat", a.caveat, Omit::kEmpty);
  w.BoolField("boundary_talker", a.boundary_talker);
  w.StringField("adopted_at", a.adopted_at);
  if (!a.ui_access.empty()) {
    w.Key("ui_access");
    StringList(w, a.ui_access);
  }
  w.StringField("coverage", a.coverage, Omit::kEmpty);
  w.Key("hook_frames");
  if (a.hook_frames) {
    w.Uint(*a.hook_frames);
  } else {
    w.Null();
  }
  w.StringField("last_hook_frame", a.last_hook_frame, Omit::kEmpty);
  w.EndObject();
}

void WriteCoverage(json::Writer& w, const AgentCoverage& c) {
  w.BeginObject();
  w.StringField("exec_warden", c.exec_warden);
  w.StringField("exec_warden_reason", c.exec_warden_reason);
  w.BoolField("extension_acked", c.extension_acked);
  w.BoolField("extension_ack_fresh", c.extension_ack_fresh);
  w.BoolField("extension_capabilities_declared", c.extension_capabilities_declared);
  w.Key("extension_capabilities");
  if (!c.extension_capabilities_given) {
    w.Null();
  } else {
    StringList(w, c.extension_capabilities);
  }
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
}

void WriteIdent(json::Writer& w, const IdentStatus& s) {
  using json::Omit;
  w.BeginObject();
  w.BoolField("track_root", s.track_root);
  w.BoolField("execwarden_auth", s.execwarden_auth);
  w.BoolField("wire_gate_open", s.wire_gate_open);
  // A list or map the record gave (even empty) is written back; one it
  // left out or gave as null is null.
  w.Key("counters");
  if (!s.counters_given) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : s.counters) w.UintField(k, v);
    w.EndObject();
  }
  w.UintField("track_root_sent", s.track_root_sent);
  w.UintField("track_root_failed", s.track_root_failed);
  w.UintField("track_root_no_capability", s.track_root_no_capability);
  w.Key("adopted");
  if (!s.adopted_given) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : s.adopted) WriteAdopted(w, a);
    w.EndArray();
  }
  w.Key("excluded");
  if (!s.excluded_given) w.Null();
  if (s.excluded_given) w.BeginArray();
  for (const auto& e : s.excluded) {
    w.BeginObject();
    w.IntField("root_pid", e.root_pid);
    w.StringField("code_identity", e.code_identity);
    w.StringField("model_host", e.model_host);
    w.StringField("reason", e.reason);
    w.UintField("hits", e.hits);
    w.StringField("last_at", e.last_at);
    w.EndObject();
  }
  if (s.excluded_given) w.EndArray();
  w.StringField("ui_access_unknown", s.ui_access_unknown, Omit::kEmpty);
  w.Key("trees_without_hook_frames");
  if (s.trees_without_hook_frames) {
    w.Int(*s.trees_without_hook_frames);
  } else {
    w.Null();
  }
  w.Key("hook_frames_untracked");
  if (s.hook_frames_untracked) {
    w.Uint(*s.hook_frames_untracked);
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace

Result<std::string> StatusAgentsJSON(const StatusAgentsReport& r) {
  json::WriterOptions o;
  o.indented = true;
  o.indent = "  ";
  json::Writer w(o);
  w.BeginObject();
  w.Key("agent_coverage");
  if (r.agent_coverage) {
    WriteCoverage(w, *r.agent_coverage);
  } else {
    w.Null();
  }
  w.Key("agentident");
  if (r.agentident) {
    WriteIdent(w, *r.agentident);
  } else {
    w.Null();
  }
  w.Key("agents_behavioural");
  if (r.agents_behavioural) {
    w.BeginArray();
    for (const auto& a : *r.agents_behavioural) WriteAdopted(w, a);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("agents_detected");
  if (!r.agents_detected_given) {
    w.Null();
  } else {
    StringList(w, r.agents_detected);
  }
  w.StringField("version", r.version);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  return *text + "\n";
}

int RunStatusAgents(std::ostream& out, std::ostream& err, int port, bool as_json) {
  auto body = FetchHealthBody(port);
  Result<StatusAgentsReport> rep = body ? DecodeStatusAgents(*body) : Result<StatusAgentsReport>(Fail(body.error()));
  if (body && !rep) rep = Fail(Wrap(rep.error(), "decode /health"));
  if (!rep) {
    err << fmt::format("tovra status --agents: daemon not reachable: {}\n", rep.error().Text());
    return 1;
  }
  if (!as_json) {
    out << FormatStatusAgents(*rep);
    return 0;
  }
  auto text = StatusAgentsJSON(*rep);
  if (text) out << *text;
  out.flush();
  if (!text || !out.good()) {
    err << fmt::format("tovra status --agents: {}\n", text ? std::string("standard output is not writable")
                                                           : text.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace tovra::statusreport
