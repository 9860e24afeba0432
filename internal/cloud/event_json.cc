#include "internal/cloud/event_json.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "internal/cloud/startup_tables.h"
#include "internal/drops/default.h"
#include "internal/json/document.h"
#include "internal/json/errors.h"

namespace tovra::cloud {
namespace {

Status CheckRaw(std::string_view key, std::string_view raw) {
  if (raw.empty() || json::Valid(raw)) return {};
  std::size_t at = raw.size();
  if (auto doc = json::Parse(raw); !doc) {
    if (const auto* syn = As<json::SyntaxError>(doc.error())) at = syn->offset;
  }
  return Fail(WrapAs(Error(kErrInvalidRawJSON),
                     fmt::format("event: \"{}\" is not valid JSON ({} bytes, invalid at byte {})", key,
                                 raw.size(), at)));
}

Status CheckNumber(std::string_view key, double v) {
  if (std::isfinite(v)) return {};
  return Fail(WrapAs(Error(kErrUnsupportedNumber),
                     fmt::format("event: \"{}\" is {}", key, std::isnan(v) ? "NaN" : "infinite")));
}

Status CheckTime(std::string_view key, const EventTime& t) {
  if (EventTimeLength(t) != 0) return {};
  return Fail(WrapAs(Error(kErrTimeOutOfRange),
                     fmt::format("event: \"{}\" is out of range (years 0 to 9999, zone under 24 hours)", key)));
}

void WriteTime(json::Writer& w, std::string_view key, const EventTime& t) {
  std::string text;
  if (auto st = AppendEventTime(&text, t); !st) {
    w.SetError(CheckTime(key, t).error());
    return;
  }
  w.Key(key);
  w.String(text);
}

void WriteStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void WriteRisk(json::Writer& w, const RiskScore& r) {
  w.BeginObject();
  w.DoubleField("composite", r.composite);
  w.DoubleField("intrinsic_risk", r.intrinsic_risk);
  w.DoubleField("behavioral_score", r.behavioral_score);
  w.DoubleField("policy_score", r.policy_score);
  w.DoubleField("temporal_modifier", r.temporal_modifier);
  WriteStrings(w, "triggered_rules", r.triggered_rules);
  w.StringField("explanation", r.explanation, json::Omit::kEmpty);
  w.EndObject();
}

const drops::Reason& ReasonFor(const Error& err) {
  const DropReasonTable& r = DropReasons();
  if (Is(err, kErrInvalidRawJSON)) return r.invalid_raw_json;
  if (Is(err, kErrUnsupportedNumber)) return r.unsupported_number;
  return r.time_out_of_range;
}

}  // namespace

Status CheckEncodable(const TovraEvent& e) {
  if (auto st = CheckTime("timestamp", e.timestamp); !st) return st;
  if (auto st = CheckRaw("arguments", e.arguments); !st) return st;
  if (auto st = CheckRaw("result", e.result); !st) return st;
  if (e.risk_score) {
    const RiskScore& r = *e.risk_score;
    for (auto [key, v] : {std::pair<std::string_view, double>{"risk_score.composite", r.composite},
                          {"risk_score.intrinsic_risk", r.intrinsic_risk},
                          {"risk_score.behavioral_score", r.behavioral_score},
                          {"risk_score.policy_score", r.policy_score},
                          {"risk_score.temporal_modifier", r.temporal_modifier}}) {
      if (auto st = CheckNumber(key, v); !st) return st;
    }
  }
  if (e.deviation_score != 0) {
    if (auto st = CheckNumber("deviation_score", e.deviation_score); !st) return st;
  }
  if (e.received_at) {
    if (auto st = CheckTime("received_at", *e.received_at); !st) return st;
  }
  return {};
}

void WriteTovraEvent(json::Writer& w, const TovraEvent& e) {
  using json::Omit;
  // Checked first so that the error names the member and never its content.
  if (auto st = CheckEncodable(e); !st) {
    w.SetError(st.error());
    return;
  }
  w.BeginObject();
  w.IntField("schema_version", e.schema_version);
  w.StringField("event_id", e.event_id);
  w.StringField("org_id", e.org_id);
  w.StringField("machine_id", e.machine_id, Omit::kEmpty);
  WriteTime(w, "timestamp", e.timestamp);
  w.StringField("source", e.source);
  w.StringField("origin", e.origin, Omit::kEmpty);
  w.StringField("workload_id", e.workload_id, Omit::kEmpty);
  w.StringField("run_id", e.run_id, Omit::kEmpty);
  w.StringField("agent_id", e.agent_id, Omit::kEmpty);
  w.StringField("session_id", e.session_id, Omit::kEmpty);
  w.StringField("parent_session_id", e.parent_session_id, Omit::kEmpty);
  w.StringField("parent_action_id", e.parent_action_id, Omit::kEmpty);
  w.StringField("platform", e.platform, Omit::kEmpty);
  w.StringField("action_type", e.action_type, Omit::kEmpty);
  w.StringField("tool_name", e.tool_name, Omit::kEmpty);
  w.StringField("mcp_server", e.mcp_server, Omit::kEmpty);
  w.RawField("arguments", e.arguments, Omit::kEmpty);
  w.RawField("result", e.result, Omit::kEmpty);
  if (e.risk_score) {
    w.Key("risk_score");
    WriteRisk(w, *e.risk_score);
  }
  w.StringField("decision", e.decision, Omit::kEmpty);
  WriteStrings(w, "triggered_rules", e.triggered_rules);
  w.StringField("canonical_key", e.canonical_key, Omit::kEmpty);
  w.StringField("scoring_source", e.scoring_source, Omit::kEmpty);
  WriteStrings(w, "capabilities", e.capabilities);
  w.DoubleField("deviation_score", e.deviation_score, Omit::kEmpty);
  w.StringField("confidence_band", e.confidence_band, Omit::kEmpty);
  WriteStrings(w, "fired_signals", e.fired_signals);
  w.StringField("signing_id", e.signing_id, Omit::kEmpty);
  w.StringField("team_id", e.team_id, Omit::kEmpty);
  w.IntField("parent_pid", e.parent_pid, Omit::kEmpty);
  w.StringField("session_event", e.session_event, Omit::kEmpty);
  w.StringField("working_dir", e.working_dir, Omit::kEmpty);
  w.StringField("session_name", e.session_name, Omit::kEmpty);
  w.StringField("fingerprint", e.fingerprint, Omit::kEmpty);
  w.StringField("model", e.model, Omit::kEmpty);
  w.StringField("environment", e.environment, Omit::kEmpty);
  if (!e.labels.empty()) {
    w.Key("labels");
    w.BeginObject();
    for (const auto& [k, v] : e.labels) w.StringField(k, v);
    w.EndObject();
  }
  w.StringField("payload_s3_pointer", e.payload_s3_pointer, Omit::kEmpty);
  if (e.received_at) WriteTime(w, "received_at", *e.received_at);
  w.StringField("ingest_node", e.ingest_node, Omit::kEmpty);
  w.EndObject();
}

Result<std::string> EncodeTovraEvent(const TovraEvent& e) {
  json::Writer w;
  WriteTovraEvent(w, e);
  return w.Finish();
}

bool AdmitEvent(const TovraEvent& e) {
  auto st = CheckEncodable(e);
  if (st) return true;
  drops::Record(ReasonFor(st.error()), e.action_type);
  return false;
}

EncodedBatch EncodeEventBatch(std::span<const TovraEvent> events) {
  EncodedBatch out;
  out.json.push_back('[');
  for (const TovraEvent& e : events) {
    if (!AdmitEvent(e)) {
      ++out.refused;
      continue;
    }
    json::Writer w;
    WriteTovraEvent(w, e);
    auto text = w.Finish();
    if (!text) {  // not reached after AdmitEvent; no half-written text is kept
      drops::Record(ReasonFor(text.error()), e.action_type);
      ++out.refused;
      continue;
    }
    if (out.encoded > 0) out.json.push_back(',');
    out.json += *text;
    ++out.encoded;
  }
  out.json.push_back(']');
  return out;
}

}  // namespace tovra::cloud
