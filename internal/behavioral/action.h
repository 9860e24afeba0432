// The action record the behavioural scorer judges, and one piece of
// evidence of a gate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovra::behavioral {

// Nanoseconds since the Unix epoch; the epoch itself stands for a time
// that was never set.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

class AgentFingerprint;
class SessionBuffer;

struct Signal {
  std::string gate;
  std::string name;
  float weight = 0;
  double raw_value = 0;
  float magnitude = 0;
  bool has_magnitude = false;
  std::string description;
};

struct ActionContext {
  std::string agent_id;
  std::string session_id;
  std::string canonical_action;
  std::string tool_name;
  std::string server_name;
  std::vector<std::string> capabilities;  // carried, not read
  std::uint64_t resource_hash = 0;
  std::uint64_t result_hash = 0;
  Time timestamp{};
  int depth = 0;
  std::string ip_addr;
  float risk_score = 0;
  int parent_index = -1;  // carried, not read
  std::string group_id;
  std::shared_ptr<AgentFingerprint> group_envelope;
  std::string root_agent_id;
  std::shared_ptr<SessionBuffer> tree_buffer;
  std::optional<Signal> divergence_signal;
};

}  // namespace tovra::behavioral
