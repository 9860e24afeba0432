// The older per-action shape of a cloud event, and the conversions between it
// and TovraEvent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/cloud/event.h"

namespace tovra::cloud {

struct AgentAction {
  std::string id;  // "action_id"
  std::string org_id;
  std::string agent_id;
  std::string session_id;
  std::string parent_session_id;
  std::string parent_action_id;
  std::string action_type;
  std::string tool_name;
  std::string mcp_server;
  std::string arguments;  // raw JSON
  std::string result;     // raw JSON
  std::string platform;
  std::string model;
  std::string framework;
  std::string source_ip;
  std::string environment;
  std::string labels;  // raw JSON: an object of text values, or empty
  std::int64_t latency_us = 0;
  EventTime timestamp;
  std::string canonical_key;
  std::vector<std::string> capabilities;
  std::uint64_t resource_hash = 0;
  std::uint64_t result_hash = 0;
  double deviation_score = 0;
  std::string confidence_band;
  std::vector<std::string> fired_signals;
  std::string scoring_source;
  std::int64_t schema_version = 0;
  std::optional<cloud::RiskScore> risk_score;
  std::string decision;
  std::vector<std::string> triggered_rules;
  std::string payload_s3_pointer;

  bool operator==(const AgentAction&) const = default;
};

// The event as an action. Fields the action lacks travel as labels ("source",
// "signing_id", "team_id", "parent_pid", "machine_id", each only when set);
// the event's labels overwrite those; variant spellings of the reserved keys
// are removed, and the event's own origin, workload id, run id and machine id
// always win over a label of the same name.
AgentAction ToAgentAction(const TovraEvent& e);

// The action as an event from the proxy (schema version 2); its triggered
// rules come from its risk score when it has one. The action's parent session
// id, labels, payload pointer, schema version, framework, source address,
// latency and hashes are not carried.
TovraEvent ToTovraEvent(const AgentAction& a);

}  // namespace tovra::cloud
