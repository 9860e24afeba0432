#include "internal/dashboard/audit_entry_json.h"

#include <optional>
#include <string_view>

#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

void Opt(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

void Opt(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
  w.Key(key);
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

void Opt(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  if (v) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

}  // namespace

void WriteAuditEntry(json::Writer& w, const audit::Entry& e) {
  w.BeginObject();
  w.IntField("ID", e.id);
  w.StringField("Timestamp", e.timestamp);
  w.StringField("ServerName", e.server_name);
  w.StringField("Direction", e.direction);
  w.StringField("Method", e.method);
  Opt(w, "MessageID", e.message_id);
  Opt(w, "ToolName", e.tool_name);
  Opt(w, "ArgumentsJSON", e.arguments_json);
  Opt(w, "ResponseJSON", e.response_json);
  w.StringField("Verdict", e.verdict);
  Opt(w, "RiskScore", e.risk_score);
  Opt(w, "RiskLevel", e.risk_level);
  w.StringField("PolicyHash", e.policy_hash);
  w.StringField("PrevHash", e.prev_hash);
  w.StringField("Nonce", e.nonce);
  w.StringField("Signature", e.signature);
  w.StringField("PublicKey", e.public_key);
  Opt(w, "AgentID", e.agent_id);
  Opt(w, "AgentName", e.agent_name);
  Opt(w, "ScoringSource", e.scoring_source);
  Opt(w, "LocalScore", e.local_score);
  Opt(w, "RemoteScore", e.remote_score);
  Opt(w, "GNNScore", e.gnn_score);
  Opt(w, "Confidence", e.confidence);
  Opt(w, "ComplianceRefs", e.compliance_refs);
  Opt(w, "BehavioralFlags", e.behavioral_flags);
  Opt(w, "ScoreDecomposition", e.score_decomposition);
  Opt(w, "Mitigations", e.mitigations);
  Opt(w, "CloudEventID", e.cloud_event_id);
  Opt(w, "TraceID", e.trace_id);
  Opt(w, "AgentDepth", e.agent_depth);
  Opt(w, "ParentAgentID", e.parent_agent_id);
  Opt(w, "SpawnDetected", e.spawn_detected);
  Opt(w, "ConfidenceBand", e.confidence_band);
  Opt(w, "SessionID", e.session_id);
  Opt(w, "ProcessPID", e.process_pid);
  Opt(w, "ToolUseID", e.tool_use_id);
  Opt(w, "ParentSessionID", e.parent_session_id);
  w.EndObject();
}

void WriteAuditEntries(json::Writer& w, const std::vector<audit::Entry>& rows) {
  if (rows.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const audit::Entry& e : rows) WriteAuditEntry(w, e);
  w.EndArray();
}

}  // namespace tovra::dashboard
