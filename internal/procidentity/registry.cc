#include "internal/procidentity/registry.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>

#include "internal/json/writer.h"

namespace tovra::procidentity {

double ConfidenceFor(std::string_view reason) {
  if (reason == "code_signing") return 1.0;
  if (reason == "process_path") return 0.8;
  if (reason == "child_inherit") return 0.6;
  return 0.5;
}

bool IsAgentRootMatch(std::string_view platform, std::string_view reason) {
  return !platform.empty() && reason != "parent_is_agent" && reason != "child_inherit";
}

std::string SizesJSON(const RegistrySizes& s) {
  json::Writer w;
  w.BeginObject();
  w.UintField("by_pid", s.ByPID);
  w.UintField("by_key", s.ByKey);
  w.UintField("identities_cap", s.IdentitiesCap);
  w.UintField("identities_evicted", s.IdentitiesEvicted);
  w.UintField("identities_kept_live", s.IdentitiesKeptLive);
  w.UintField("identities_swept", s.IdentitiesSwept);
  w.UintField("register_calls", s.RegisterCalls);
  w.UintField("deregister_calls", s.DeregisterCalls);
  w.UintField("children", s.Children);
  w.UintField("children_evicted", s.ChildrenEvicted);
  w.UintField("parents", s.Parents);
  w.UintField("parents_cap", s.ParentsCap);
  w.UintField("parent_edges_refused", s.ParentEdgesRefused);
  w.EndObject();
  auto out = w.Finish();
  return out ? *out : std::string("{}");
}

Registry::Registry() : Registry([](std::int64_t) { return true; }, clock::System()) {}

Registry::Registry(AliveFunc alive, clock::Clock& clk) : alive_(std::move(alive)), clock_(clk) {}

IdentityPtr Registry::Register(std::int64_t pid, std::int64_t pid_version, std::int64_t parent_pid,
                               std::string binary_path, std::string signing_id, std::string team_id,
                               std::string platform, std::string match_reason) {
  auto id = std::make_shared<ProcessIdentity>();
  id->Key = ProcessKey{pid, pid_version};
  id->ParentPID = parent_pid;
  id->BinaryPath = std::move(binary_path);
  id->SigningID = std::move(signing_id);
  id->TeamID = std::move(team_id);
  id->Confidence = ConfidenceFor(match_reason);
  id->IsAgentRoot = IsAgentRootMatch(platform, match_reason);
  id->Platform = std::move(platform);
  id->MatchReason = std::move(match_reason);
  id->StartedAt = clock_.Now().wall;

  std::unique_lock lock(mu_);
  ++register_calls_;
  if (auto it = by_pid_.find(pid); it != by_pid_.end() && !(it->second->Key == id->Key)) {
    by_key_.erase(it->second->Key);
  }
  by_pid_[pid] = id;
  if (!by_key_.contains(id->Key)) order_.push_back(id->Key);
  by_key_[id->Key] = id;
  EvictLocked();
  return id;
}

void Registry::EvictLocked() {
  int taken = 0;
  while (by_key_.size() > kIdentitiesCap && !order_.empty() && taken < kEvictionBatch) {
    ++taken;
    const ProcessKey key = order_.front();
    order_.pop_front();
    auto it = by_key_.find(key);
    if (it == by_key_.end()) continue;
    auto pit = by_pid_.find(key.PID);
    const bool current = pit != by_pid_.end() && pit->second == it->second;
    if (current && by_key_.size() <= kIdentitiesCeiling && alive_(key.PID)) {
      order_.push_back(key);
      ++identities_kept_live_;
      continue;
    }
    if (current) by_pid_.erase(pit);
    by_key_.erase(it);
    ++identities_evicted_;
  }
  if (order_.size() > kOrderCompactAt) {
    std::deque<ProcessKey> kept;
    std::unordered_set<ProcessKey, ProcessKeyHash> once;
    for (const auto& k : order_) {
      if (by_key_.contains(k) && once.insert(k).second) kept.push_back(k);
    }
    order_ = std::move(kept);
  }
}

void Registry::SetChildLocked(std::int64_t child, std::int64_t root) {
  const std::uint64_t seq = ++child_seq_;
  children_[child] = ChildEdge{root, seq};
  children_order_.emplace_back(child, seq);
  while (children_.size() > kChildrenCeiling && !children_order_.empty()) {
    auto [pid, s] = children_order_.front();
    children_order_.pop_front();
    auto it = children_.find(pid);
    if (it == children_.end() || it->second.seq != s) continue;  // replaced or already gone
    children_.erase(it);
    ++children_evicted_;
  }
  if (children_order_.size() > 2 * kChildrenCeiling) {
    std::deque<std::pair<std::int64_t, std::uint64_t>> kept;
    for (const auto& e : children_order_) {
      auto it = children_.find(e.first);
      if (it != children_.end() && it->second.seq == e.second) kept.push_back(e);
    }
    children_order_ = std::move(kept);
  }
}

void Registry::RegisterChild(std::int64_t child, std::int64_t parent) {
  std::unique_lock lock(mu_);
  if (auto it = by_pid_.find(child); it != by_pid_.end() && it->second->IsAgentRoot) return;
  std::int64_t root = parent;
  if (auto it = by_pid_.find(parent); it != by_pid_.end() && it->second->IsAgentRoot) {
    root = parent;
  } else if (auto c = children_.find(parent); c != children_.end()) {
    root = c->second.root;
  }
  SetChildLocked(child, root);
  if (child == parent) return;
  if (parents_.size() < kParentsCap) {
    parents_[child] = parent;
  } else {
    ++parent_edges_refused_;
  }
}

void Registry::ForgetPIDLocked(std::int64_t pid) {
  by_pid_.erase(pid);
  children_.erase(pid);
  parents_.erase(pid);
}

void Registry::Deregister(std::int64_t pid, std::int64_t version) {
  std::unique_lock lock(mu_);
  ++deregister_calls_;
  if (version != 0) by_key_.erase(ProcessKey{pid, version});
  if (auto it = by_pid_.find(pid); it != by_pid_.end()) {
    if (version != 0 && version < it->second->Key.PIDVersion) return;
    by_key_.erase(it->second->Key);
  }
  ForgetPIDLocked(pid);
}

std::size_t Registry::SweepDead(const AliveFunc& alive) {
  std::vector<ProcessKey> keys;
  {
    std::shared_lock lock(mu_);
    keys.reserve(by_pid_.size());
    for (const auto& [pid, id] : by_pid_) keys.push_back(id->Key);
  }
  std::vector<ProcessKey> dead;
  for (const auto& k : keys) {
    if (!alive(k.PID)) dead.push_back(k);
  }
  if (dead.empty()) return 0;
  std::unique_lock lock(mu_);
  std::size_t n = 0;
  for (const auto& k : dead) {
    auto it = by_pid_.find(k.PID);
    if (it == by_pid_.end() || !(it->second->Key == k)) continue;  // re-registered meanwhile
    by_key_.erase(k);
    ForgetPIDLocked(k.PID);
    ++n;
  }
  identities_swept_ += n;
  return n;
}

std::size_t Registry::Sweep() { return SweepDead(alive_); }

std::optional<ProcessIdentity> Registry::Lookup(std::int64_t pid) const {
  std::shared_lock lock(mu_);
  if (auto it = by_pid_.find(pid); it != by_pid_.end()) return *it->second;
  if (auto c = children_.find(pid); c != children_.end()) {
    if (auto r = by_pid_.find(c->second.root); r != by_pid_.end()) return *r->second;
  }
  return std::nullopt;
}

std::optional<ProcessIdentity> Registry::LookupOwn(std::int64_t pid) const {
  std::shared_lock lock(mu_);
  if (auto it = by_pid_.find(pid); it != by_pid_.end()) return *it->second;
  return std::nullopt;
}

std::optional<ProcessIdentity> Registry::LookupByKey(const ProcessKey& key) const {
  std::shared_lock lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) return *it->second;
  return std::nullopt;
}

std::pair<std::int64_t, bool> Registry::RootAncestor(std::int64_t pid) const {
  std::shared_lock lock(mu_);
  if (auto it = by_pid_.find(pid); it != by_pid_.end() && it->second->IsAgentRoot) return {0, false};
  if (auto c = children_.find(pid); c != children_.end()) return {c->second.root, true};
  return {0, false};
}

bool Registry::IsDescendantOf(std::int64_t pid, std::int64_t ancestor) const {
  if (pid <= 0 || ancestor <= 0 || pid == ancestor) return false;
  std::shared_lock lock(mu_);
  std::unordered_set<std::int64_t> visited{pid};
  std::int64_t cur = pid;
  for (int i = 0; i < kMaxDescentSteps; ++i) {
    auto it = parents_.find(cur);
    if (it == parents_.end()) return false;
    cur = it->second;
    if (cur == ancestor) return true;
    if (!visited.insert(cur).second) return false;
  }
  return false;
}

void Registry::EnrichFromProxy(std::int64_t pid, std::string_view model, std::string_view provider) {
  std::unique_lock lock(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return;
  if (!model.empty()) it->second->Model = std::string(model);
  if (!provider.empty()) it->second->Provider = std::string(provider);
}

std::size_t Registry::Count() const {
  std::shared_lock lock(mu_);
  return by_pid_.size();
}

std::vector<std::string> Registry::Platforms() const {
  std::shared_lock lock(mu_);
  std::set<std::string> seen;
  for (const auto& [pid, id] : by_pid_) {
    if (!id->Platform.empty()) seen.insert(id->Platform);
  }
  return {seen.begin(), seen.end()};
}

RegistrySizes Registry::Sizes() const {
  std::shared_lock lock(mu_);
  RegistrySizes s;
  s.ByPID = by_pid_.size();
  s.ByKey = by_key_.size();
  s.IdentitiesCap = kIdentitiesCap;
  s.IdentitiesEvicted = identities_evicted_;
  s.IdentitiesKeptLive = identities_kept_live_;
  s.IdentitiesSwept = identities_swept_;
  s.RegisterCalls = register_calls_;
  s.DeregisterCalls = deregister_calls_;
  s.Children = children_.size();
  s.ChildrenEvicted = children_evicted_;
  s.Parents = parents_.size();
  s.ParentsCap = kParentsCap;
  s.ParentEdgesRefused = parent_edges_refused_;
  return s;
}

}  // namespace tovra::procidentity
