#include "internal/intercept/correlation.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace tovra::intercept {

namespace {

constexpr double kContextConfidence = 0.95;
constexpr double kSignatureConfidence = 1.0;

}  // namespace

double MergeConfidence(double old_confidence, double new_confidence) {
  const double m = std::max(old_confidence, new_confidence);
  return std::min(1.0, m + (1 - m) * 0.1);
}

CorrelationEngine::CorrelationEngine(clock::Clock& clk) : clock_(clk) {}

std::string CorrelationEngine::Key(std::string_view parent, std::string_view child) {
  return fmt::format("{}\u2192{}", parent, child);
}

AgentRelationship CorrelationEngine::AddSignal(const RelationshipSignal& s) {
  std::unique_lock lock(mu_);
  const std::string key = Key(s.parent_agent, s.child_agent);
  if (auto it = relationships_.find(key); it != relationships_.end()) {
    AgentRelationship& r = it->second;
    r.confidence = MergeConfidence(r.confidence, s.confidence);
    r.last_seen = s.timestamp;
    ++r.signal_count;
    return r;
  }
  AgentRelationship r;
  r.parent_agent = s.parent_agent;
  r.child_agent = s.child_agent;
  r.confidence = s.confidence;
  auto pd = depths_.find(s.parent_agent);
  r.depth = (pd == depths_.end() ? 0 : pd->second) + 1;
  r.first_seen = r.last_seen = s.timestamp;
  r.signal_count = 1;
  depths_[s.child_agent] = r.depth;
  relationships_.emplace(key, r);
  return r;
}

AgentRelationship CorrelationEngine::AddContextSignal(std::string_view parent, std::string_view child,
                                                      std::string_view trace_id, int depth) {
  AgentRelationship r = AddSignal({std::string(kSignalContext), std::string(parent), std::string(child),
                                   kContextConfidence, fmt::format("X-Tovra-Trace:{}", trace_id),
                                   clock_.Now().wall});
  if (depth > 0) {
    std::unique_lock lock(mu_);
    if (auto it = relationships_.find(Key(parent, child)); it != relationships_.end()) {
      it->second.depth = depth;
      r = it->second;
    }
    depths_[std::string(child)] = depth;
  }
  return r;
}

AgentRelationship CorrelationEngine::AddSignatureSignal(std::string_view parent, std::string_view child,
                                                        std::string_view ticket, int depth,
                                                        std::string_view spawn_type) {
  AgentRelationship r = AddSignal({std::string(kSignalSignature), std::string(parent), std::string(child),
                                   kSignatureConfidence, fmt::format("spawn_ticket:{}", ticket), clock_.Now().wall});
  std::unique_lock lock(mu_);
  if (auto it = relationships_.find(Key(parent, child)); it != relationships_.end()) {
    it->second.depth = depth;
    if (!spawn_type.empty()) it->second.spawn_type = std::string(spawn_type);
    r = it->second;
  }
  depths_[std::string(child)] = depth;
  return r;
}

std::optional<AgentRelationship> CorrelationEngine::AddSpawnEvent(const SpawnEvent* ev) {
  if (ev == nullptr) return std::nullopt;
  const std::string child =
      !ev->child_hint.empty() ? ev->child_hint : fmt::format("unknown:{}:{}", ev->server_name, ev->tool_name);
  const std::string spawn_key = fmt::format("{}:{}:{}", ev->parent_agent, ev->tool_name, ev->pattern_id);
  {
    std::unique_lock lock(mu_);
    // Keys older than the window can no longer drop a repeat.
    recent_spawns_.SweepOldest(
        [&](const std::string&, const TimePoint& at) { return ev->detected_at - at >= kDedupWindow; });
    if (const TimePoint* last = recent_spawns_.Peek(spawn_key); last && ev->detected_at - *last < kDedupWindow) {
      return std::nullopt;
    }
    recent_spawns_.Put(spawn_key, ev->detected_at);
  }
  AgentRelationship r = AddSignal(
      {std::string(kSignalSpawn), ev->parent_agent, child, ev->confidence, ev->pattern_id, ev->detected_at});
  if (!ev->spawn_type.empty()) {
    std::unique_lock lock(mu_);
    if (auto it = relationships_.find(Key(ev->parent_agent, child)); it != relationships_.end()) {
      it->second.spawn_type = ev->spawn_type;
      r = it->second;
    }
  }
  return r;
}

int CorrelationEngine::GetDepth(std::string_view agent) const {
  std::shared_lock lock(mu_);
  auto it = depths_.find(agent);
  return it == depths_.end() ? 0 : it->second;
}

const AgentRelationship* CorrelationEngine::ParentLocked(std::string_view agent) const {
  for (const auto& [key, r] : relationships_) {
    if (r.child_agent == agent) return &r;
  }
  return nullptr;
}

std::optional<AgentRelationship> CorrelationEngine::GetParent(std::string_view agent) const {
  std::shared_lock lock(mu_);
  const AgentRelationship* r = ParentLocked(agent);
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::string CorrelationEngine::GetRoot(std::string_view agent) const {
  std::shared_lock lock(mu_);
  std::string current(agent);
  std::set<std::string, std::less<>> visited{current};
  for (std::size_t i = 0; i < relationships_.size() + 1; ++i) {
    const AgentRelationship* p = ParentLocked(current);
    if (p == nullptr) break;
    current = p->parent_agent;
    if (!visited.insert(current).second) break;
  }
  return current;
}

std::vector<AgentRelationship> CorrelationEngine::GetChildren(std::string_view parent) const {
  std::shared_lock lock(mu_);
  std::vector<AgentRelationship> out;
  for (const auto& [key, r] : relationships_) {
    if (r.parent_agent == parent) out.push_back(r);
  }
  return out;
}

std::size_t CorrelationEngine::ChildCount(std::string_view parent) const { return GetChildren(parent).size(); }

std::optional<AgentRelationship> CorrelationEngine::GetRelationship(std::string_view parent,
                                                                    std::string_view child) const {
  std::shared_lock lock(mu_);
  auto it = relationships_.find(Key(parent, child));
  if (it == relationships_.end()) return std::nullopt;
  return it->second;
}

std::vector<AgentRelationship> CorrelationEngine::AllRelationships() const {
  std::shared_lock lock(mu_);
  std::vector<AgentRelationship> out;
  out.reserve(relationships_.size());
  for (const auto& [key, r] : relationships_) out.push_back(r);
  return out;
}

std::size_t CorrelationEngine::SpawnKeyCount() const {
  std::shared_lock lock(mu_);
  return recent_spawns_.size();
}

}  // namespace tovra::intercept
