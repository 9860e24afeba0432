// Parent-to-child relations between agents, formed from signals on the wire:
// a request carrying another agent's trace (context), a spawn ticket
// (signature) or a tool call that looks like starting a subagent (spawn).
// Every change takes the write lock and every query the read lock; no lock is
// held across calls into other parts. Records handed out are copies.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/lru/lru_map.h"

namespace tovra::intercept {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kSignalSpawn = "spawn";
inline constexpr std::string_view kSignalContext = "context";
inline constexpr std::string_view kSignalSignature = "signature";

struct RelationshipSignal {
  std::string type;  // "spawn", "context" or "signature"
  std::string parent_agent;
  std::string child_agent;
  double confidence = 0;
  std::string source;
  TimePoint timestamp{};
};

struct AgentRelationship {
  std::string parent_agent;
  std::string child_agent;
  double confidence = 0;
  int depth = 0;
  std::string spawn_type;
  TimePoint first_seen{};
  TimePoint last_seen{};
  int signal_count = 0;
};

struct SpawnEvent {
  std::string pattern_id;
  std::string parent_agent;
  std::string child_hint;
  std::string spawn_type;
  double confidence = 0;
  std::string tool_name;
  std::string server_name;
  TimePoint detected_at{};
  std::string arguments_ref;
  std::string framework;  // omitted from JSON when empty
};

class CorrelationEngine {
 public:
  // Spawn keys kept for de-duplication; the least recently used goes first.
  static constexpr std::size_t kMaxSpawnKeys = 4096;
  static constexpr std::chrono::seconds kDedupWindow{2};

  explicit CorrelationEngine(clock::Clock& clk = clock::System());
  CorrelationEngine(const CorrelationEngine&) = delete;
  CorrelationEngine& operator=(const CorrelationEngine&) = delete;

  AgentRelationship AddSignal(const RelationshipSignal& s);
  AgentRelationship AddContextSignal(std::string_view parent, std::string_view child, std::string_view trace_id,
                                     int depth);
  AgentRelationship AddSignatureSignal(std::string_view parent, std::string_view child, std::string_view ticket,
                                       int depth, std::string_view spawn_type);
  // nullopt for an absent event or a repeat within the window.
  std::optional<AgentRelationship> AddSpawnEvent(const SpawnEvent* ev);

  int GetDepth(std::string_view agent) const;
  std::optional<AgentRelationship> GetParent(std::string_view agent) const;
  std::string GetRoot(std::string_view agent) const;
  std::vector<AgentRelationship> GetChildren(std::string_view parent) const;
  std::size_t ChildCount(std::string_view parent) const;
  std::optional<AgentRelationship> GetRelationship(std::string_view parent, std::string_view child) const;
  std::vector<AgentRelationship> AllRelationships() const;

  // Spawn keys held now (tests, health).
  std::size_t SpawnKeyCount() const;

 private:
  static std::string Key(std::string_view parent, std::string_view child);
  // The first relationship whose child is agent; under the lock.
  const AgentRelationship* ParentLocked(std::string_view agent) const;

  clock::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, AgentRelationship, std::less<>> relationships_;
  std::map<std::string, int, std::less<>> depths_;
  lru::Map<std::string, TimePoint> recent_spawns_{kMaxSpawnKeys};
};

// m + (1 - m) * 0.1 of the larger confidence m, at most 1.
double MergeConfidence(double old_confidence, double new_confidence);

}  // namespace tovra::intercept
