// The two unsigned side tables about sub-agents: spawn_events (one row per
// observed spawn) and agent_relationships (one row per parent and child pair).
// Their operations are members of DB (db.h) and run at once on the caller's
// thread; these are the records they take and return.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tovra::audit {

struct SubagentSpawn {
  std::chrono::system_clock::time_point timestamp{};  // zero: now
  std::string parent_session_id;
  std::string child_session_id;
  int64_t depth = 0;
  std::string parent_agent_id;
  int64_t process_pid = 0;
  std::string process_name;
  std::string provider;  // stored as server_name
  std::string model;
  std::string tool_name;
  std::string spawn_type;
  std::string pattern_id;
  std::optional<double> confidence;
  std::string spawned_by;
};

struct SpawnEventRow {
  int64_t id = 0;
  std::string timestamp;
  std::string pattern_id;
  std::string parent_agent;
  std::optional<std::string> child_hint;
  std::string spawn_type;
  double confidence = 0;
  std::string tool_name;
  std::string server_name;
  std::optional<std::string> arguments_ref;
  bool operator==(const SpawnEventRow&) const = default;
};

struct AgentRelationshipRow {
  int64_t id = 0;
  std::string parent_agent;
  std::string child_agent;
  double confidence = 0;
  int64_t depth = 0;
  std::optional<std::string> spawn_type;
  std::optional<std::string> signal_type;
  std::string first_seen;
  std::string last_seen;
  int64_t signal_count = 0;
  std::optional<std::string> trace_id;
  bool operator==(const AgentRelationshipRow&) const = default;
};

}  // namespace tovra::audit
