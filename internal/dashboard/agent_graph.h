// Agent graphs: the recent audit rows of agents and the recorded parent and
// child relationships between them, as one tree per root agent with a node
// for every agent and for every tool call it made. Rebuilt from scratch on
// every call; graph and node ids are stable for the same agent and row ids.
// Pure functions over the caller's copies, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/entry.h"
#include "internal/audit/relationships.h"

namespace tovra::json {
class Writer;
}

namespace tovra::dashboard {

struct AgentNodeMetadata {
  std::string Model;  // never set
  std::string Tool;
  std::string StartedAt;
  std::string CompletedAt;
  std::optional<std::int64_t> Duration;  // never set
  std::string Error;
  bool operator==(const AgentNodeMetadata&) const = default;
};

struct AgentGraphNode {
  std::string ID;
  std::string AgentID;
  std::string AgentName;
  std::string Type;
  std::string Status;
  std::optional<std::string> ParentID;
  AgentNodeMetadata Metadata;
  bool operator==(const AgentGraphNode&) const = default;
};

struct AgentGraphMeta {
  std::string Trigger;
  std::string PipelineID;  // never set
  bool operator==(const AgentGraphMeta&) const = default;
};

struct AgentGraph {
  std::string ID;
  std::string RootAgentID;
  std::string RootAgentName;
  std::vector<AgentGraphNode> Nodes;
  std::string Status;  // "failed" or "completed"
  std::string StartedAt;
  std::string CompletedAt;
  std::int64_t TotalNodes = 0;
  AgentGraphMeta Metadata;
  bool operator==(const AgentGraph&) const = default;
};

struct AgentNodeEvent {
  std::string ID;
  std::string GraphID;
  std::string NodeID;
  std::string AgentID;
  std::string EventType;
  std::string Timestamp;
  // Members of "data" in byte order: "method", "risk_level" (when the row
  // has one), "server_name", "tool_name".
  std::string ServerName, ToolName, Method;
  std::optional<std::string> RiskLevel;
  std::optional<std::int64_t> RiskScore;
  std::string Verdict;
};

// The first 8 bytes of SHA-256 of the text, as 16 lower-case hex digits.
std::string StableHash(std::string_view text);
// StableHash of graph id, ":" and text.
std::string StableNodeID(std::string_view graph_id, std::string_view text);
// "deny", "denied", "flag_denied", "scope_denied".
bool IsDenyVerdict(std::string_view verdict);
// The type word of a tool node: "router", "tool", "evaluator" or "worker".
std::string InferNodeType(std::string_view tool_name);

// rows in chronological order; relationships as the table returns them.
// Graphs latest start first.
std::vector<AgentGraph> BuildAgentGraphs(const std::vector<audit::Entry>& rows,
                                         const std::vector<audit::AgentRelationshipRow>& relationships);
// The events of one agent's rows, in row order, without graph and node ids.
std::vector<AgentNodeEvent> NodeEventsForAgent(const std::vector<audit::Entry>& rows, std::string_view agent_name);

void WriteAgentGraph(json::Writer& w, const AgentGraph& g);
// A list of graphs, or null when there are none.
void WriteAgentGraphs(json::Writer& w, const std::vector<AgentGraph>& graphs);
void WriteAgentNodeEvent(json::Writer& w, const AgentNodeEvent& e);

}  // namespace tovra::dashboard
