#include "internal/cloud/event_decode.h"

#include <string>

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

Status TimeSetter(const json::Value& v, const std::string& path, EventTime* out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(json::MismatchError(v, path, "timestamp"));
  auto t = ParseEventTime(v.String());
  if (!t) return Fail(t.error());
  *out = *t;
  return {};
}

// A raw JSON member as the encoder embeds it, null included.
json::Fields::Setter RawSetter(std::string* out) {
  return [out](const json::Value& v, const std::string&) -> Status {
    *out = std::string(v.Raw());
    return {};
  };
}

}  // namespace

Result<EventTime> ParseEventTime(std::string_view text) {
  auto u = textfmt::ParseRFC3339Unix(text);
  if (!u) return Fail(u.error());
  EventTime t;
  t.unix_seconds = u->seconds;
  t.nanos = u->nanos;
  const char last = text.empty() ? 0 : text.back();
  if (last != 'Z' && last != 'z' && text.size() >= 6) {
    const std::string_view zone = text.substr(text.size() - 6);
    const int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int mm = (zone[4] - '0') * 10 + (zone[5] - '0');
    t.utc_offset_seconds = (zone[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  }
  return t;
}

Result<TovraEvent> DecodeTovraEvent(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  const json::Value root = doc->Root();
  if (!root.IsObject()) return Fail(json::MismatchError(root, "TovraEvent", "event"));
  TovraEvent e;
  RiskScore risk;
  bool has_risk = false;
  json::Fields rf("RiskScore");
  rf.Double("composite", &risk.composite)
      .Double("intrinsic_risk", &risk.intrinsic_risk)
      .Double("behavioral_score", &risk.behavioral_score)
      .Double("policy_score", &risk.policy_score)
      .Double("temporal_modifier", &risk.temporal_modifier)
      .StringList("triggered_rules", &risk.triggered_rules)
      .String("explanation", &risk.explanation);
  json::Fields f("TovraEvent");
  f.Int("schema_version", &e.schema_version)
      .String("event_id", &e.event_id)
      .String("org_id", &e.org_id)
      .String("machine_id", &e.machine_id)
      .Custom("timestamp", [&e](const json::Value& v, const std::string& p) { return TimeSetter(v, p, &e.timestamp); })
      .String("source", &e.source)
      .String("origin", &e.origin)
      .String("workload_id", &e.workload_id)
      .String("run_id", &e.run_id)
      .String("agent_id", &e.agent_id)
      .String("session_id", &e.session_id)
      .String("parent_session_id", &e.parent_session_id)
      .String("parent_action_id", &e.parent_action_id)
      .String("platform", &e.platform)
      .String("action_type", &e.action_type)
      .String("tool_name", &e.tool_name)
      .String("mcp_server", &e.mcp_server)
      .Custom("arguments", RawSetter(&e.arguments))
      .Custom("result", RawSetter(&e.result))
      .Custom("risk_score",
              [&](const json::Value& v, const std::string& p) -> Status {
                if (v.IsNull()) {
                  has_risk = false;
                  return {};
                }
                has_risk = true;
                return rf.DecodeAt(v, p);
              })
      .String("decision", &e.decision)
      .StringList("triggered_rules", &e.triggered_rules)
      .String("canonical_key", &e.canonical_key)
      .String("scoring_source", &e.scoring_source)
      .StringList("capabilities", &e.capabilities)
      .Double("deviation_score", &e.deviation_score)
      .String("confidence_band", &e.confidence_band)
      .StringList("fired_signals", &e.fired_signals)
      .String("signing_id", &e.signing_id)
      .String("team_id", &e.team_id)
      .Int("parent_pid", &e.parent_pid)
      .String("session_event", &e.session_event)
      .String("working_dir", &e.working_dir)
      .String("session_name", &e.session_name)
      .String("fingerprint", &e.fingerprint)
      .String("model", &e.model)
      .String("environment", &e.environment)
      .StringMap("labels", &e.labels)
      .String("payload_s3_pointer", &e.payload_s3_pointer)
      .Custom("received_at",
              [&e](const json::Value& v, const std::string& p) -> Status {
                if (v.IsNull()) {
                  e.received_at.reset();
                  return {};
                }
                EventTime t;
                if (auto st = TimeSetter(v, p, &t); !st) return st;
                e.received_at = t;
                return {};
              })
      .String("ingest_node", &e.ingest_node);
  if (auto st = f.Decode(root); !st) return Fail(st.error());
  if (has_risk) e.risk_score = std::move(risk);
  return e;
}

}  // namespace tovra::cloud
