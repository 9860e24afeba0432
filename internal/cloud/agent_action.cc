#include "internal/cloud/agent_action.h"

#include <map>

#include "internal/json/writer.h"

namespace tovra::cloud {

AgentAction ToAgentAction(const TovraEvent& e) {
  AgentAction a;
  a.id = e.event_id;
  a.org_id = e.org_id;
  a.agent_id = e.agent_id;
  a.session_id = e.session_id;
  a.parent_session_id = e.parent_session_id;
  a.parent_action_id = e.parent_action_id;
  a.action_type = e.action_type;
  a.tool_name = e.tool_name;
  a.mcp_server = e.mcp_server;
  a.arguments = e.arguments;
  a.result = e.result;
  a.platform = e.platform;
  a.model = e.model;
  a.environment = e.environment;
  a.timestamp = e.timestamp;
  a.risk_score = e.risk_score;
  a.decision = e.decision;
  a.triggered_rules = e.triggered_rules;
  a.canonical_key = e.canonical_key;
  a.scoring_source = e.scoring_source;
  a.capabilities = e.capabilities;
  a.deviation_score = e.deviation_score;
  a.confidence_band = e.confidence_band;
  a.fired_signals = e.fired_signals;
  a.schema_version = e.schema_version;
  a.payload_s3_pointer = e.payload_s3_pointer;

  std::map<std::string, std::string> labels;
  auto set_if = [&labels](const char* key, const std::string& v) {
    if (!v.empty()) labels[key] = v;
  };
  set_if("source", e.source);
  set_if("signing_id", e.signing_id);
  set_if("team_id", e.team_id);
  if (e.parent_pid != 0) labels["parent_pid"] = std::to_string(e.parent_pid);
  set_if("machine_id", e.machine_id);
  for (const auto& [k, v] : e.labels) labels[k] = v;
  std::erase_if(labels, [](const auto& kv) {
    const std::string_view reserved = ReservedLabelKey(kv.first);
    return !reserved.empty() && reserved != kv.first;
  });
  const std::pair<const char*, const std::string*> fields[] = {
      {"origin", &e.origin}, {"workload_id", &e.workload_id}, {"run_id", &e.run_id}};
  for (const auto& [key, value] : fields) {
    if (value->empty()) {
      labels.erase(key);
    } else {
      labels[key] = *value;
    }
  }
  if (!e.machine_id.empty()) labels["machine_id"] = e.machine_id;

  if (!labels.empty()) {
    json::Writer w;
    w.BeginObject();
    for (const auto& [k, v] : labels) w.StringField(k, v);
    w.EndObject();
    if (auto text = w.Finish()) a.labels = std::move(*text);
  }
  return a;
}

TovraEvent ToTovraEvent(const AgentAction& a) {
  TovraEvent e;
  e.schema_version = kSchemaVersion;
  e.source = "proxy";
  e.event_id = a.id;
  e.org_id = a.org_id;
  e.timestamp = a.timestamp;
  e.agent_id = a.agent_id;
  e.session_id = a.session_id;
  e.parent_action_id = a.parent_action_id;
  e.platform = a.platform;
  e.action_type = a.action_type;
  e.tool_name = a.tool_name;
  e.mcp_server = a.mcp_server;
  e.arguments = a.arguments;
  e.result = a.result;
  e.risk_score = a.risk_score;
  e.decision = a.decision;
  e.canonical_key = a.canonical_key;
  e.scoring_source = a.scoring_source;
  e.capabilities = a.capabilities;
  e.deviation_score = a.deviation_score;
  e.confidence_band = a.confidence_band;
  e.fired_signals = a.fired_signals;
  e.model = a.model;
  e.environment = a.environment;
  e.triggered_rules = a.risk_score ? a.risk_score->triggered_rules : a.triggered_rules;
  return e;
}

}  // namespace tovra::cloud
