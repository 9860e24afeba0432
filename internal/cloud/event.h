// The cloud event record: the one shape in which every event leaves the host
// for the control plane, whatever lane produced it. Its JSON form (event_json.h)
// is the contract with the ingest service; its size on the wire is computed by
// wire_size.h without encoding it. The two must change together.
//
// A plain value: producers own it until they hand it to the forwarder, which
// copies it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloud/event_time.h"

namespace tovra::cloud {

// Layout version every producer writes.
inline constexpr std::int64_t kSchemaVersion = 2;

struct RiskScore {
  double composite = 0;
  double intrinsic_risk = 0;
  double behavioral_score = 0;
  double policy_score = 0;
  double temporal_modifier = 0;
  std::vector<std::string> triggered_rules;
  std::string explanation;

  bool operator==(const RiskScore&) const = default;
};

// Fields in JSON order; the comment names the key and when it is written
// ("always", or left out when empty / zero / absent).
struct TovraEvent {
  std::int64_t schema_version = 0;       // "schema_version", always
  std::string event_id;                  // "event_id", always
  std::string org_id;                    // "org_id", always
  std::string machine_id;                // "machine_id"
  EventTime timestamp;                   // "timestamp", always
  std::string source;                    // "source", always
  std::string origin;                    // "origin"
  std::string workload_id;               // "workload_id"
  std::string run_id;                    // "run_id"
  std::string agent_id;                  // "agent_id"
  std::string session_id;                // "session_id"
  std::string parent_session_id;         // "parent_session_id"
  std::string parent_action_id;          // "parent_action_id"
  std::string platform;                  // "platform"
  std::string action_type;               // "action_type"
  std::string tool_name;                 // "tool_name"
  std::string mcp_server;                // "mcp_server"
  std::string arguments;                 // "arguments": valid JSON, embedded compacted
  std::string result;                    // "result": valid JSON, embedded compacted
  std::optional<cloud::RiskScore> risk_score;  // "risk_score"
  std::string decision;                  // "decision"
  std::vector<std::string> triggered_rules;  // "triggered_rules"
  std::string canonical_key;             // "canonical_key"
  std::string scoring_source;            // "scoring_source"
  std::vector<std::string> capabilities;  // "capabilities"
  double deviation_score = 0;            // "deviation_score", left out when 0
  std::string confidence_band;           // "confidence_band"
  std::vector<std::string> fired_signals;  // "fired_signals"
  std::string signing_id;                // "signing_id"
  std::string team_id;                   // "team_id"
  std::int64_t parent_pid = 0;           // "parent_pid", left out when 0
  std::string session_event;             // "session_event"
  std::string working_dir;               // "working_dir"
  std::string session_name;              // "session_name"
  std::string fingerprint;               // "fingerprint"
  std::string model;                     // "model"
  std::string environment;               // "environment"
  std::map<std::string, std::string> labels;  // "labels", keys in byte order
  std::string payload_s3_pointer;        // "payload_s3_pointer"
  std::optional<EventTime> received_at;  // "received_at"; producers leave it absent
  std::string ingest_node;               // "ingest_node"; producers leave it empty

  bool operator==(const TovraEvent&) const = default;
};

// True when the action type is "DIVERGENCE_DETECTED", the decision "BLOCK",
// or the risk score's composite is greater than 0 (NaN is not).
bool Alertable(const TovraEvent& e);

// The reserved key ("origin", "workload_id", "run_id", "machine_id") that a
// label key names once lower-cased and stripped of everything but Unicode
// letters and decimal digits (so "Machine-ID" names "machine_id"); empty
// when it names none.
std::string_view ReservedLabelKey(std::string_view key);

}  // namespace tovra::cloud
