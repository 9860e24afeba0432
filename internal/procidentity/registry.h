// The process identity registry: which running processes the endpoint
// extension identified as AI agents, and how other processes descend from
// them. Fed with the extension's exec, fork and exit events; bounded, with
// the counters the health record shows. Where no extension feeds it (this
// build) it stays empty and every reader simply receives no identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace tovra::procidentity {

struct ProcessKey {
  std::int64_t PID = 0;
  std::int64_t PIDVersion = 0;  // the extension's per-pid incarnation counter; 0 when not given
  bool operator==(const ProcessKey&) const = default;
};

struct ProcessKeyHash {
  std::size_t operator()(const ProcessKey& k) const noexcept {
    return std::hash<std::int64_t>()(k.PID) * 1000003u ^ std::hash<std::int64_t>()(k.PIDVersion);
  }
};

struct ProcessIdentity {
  ProcessKey Key;
  std::int64_t ParentPID = 0;
  std::string BinaryPath;
  std::string SigningID;
  std::string TeamID;
  std::string Platform;
  double Confidence = 0;
  std::string MatchReason;
  std::chrono::system_clock::time_point StartedAt;
  bool IsAgentRoot = false;
  // The only fields that change after Register (EnrichFromProxy, under the
  // registry's write lock); readers get copies.
  std::string Model;
  std::string Provider;
};

using IdentityPtr = std::shared_ptr<ProcessIdentity>;

// Confidence of a match reason: "code_signing" 1.0, "process_path" 0.8,
// "child_inherit" 0.6, any other 0.5.
double ConfidenceFor(std::string_view match_reason);
// A non-empty platform with a reason other than "parent_is_agent" and "child_inherit".
bool IsAgentRootMatch(std::string_view platform, std::string_view match_reason);

struct RegistrySizes {
  std::uint64_t ByPID = 0;
  std::uint64_t ByKey = 0;
  std::uint64_t IdentitiesCap = 0;
  std::uint64_t IdentitiesEvicted = 0;
  std::uint64_t IdentitiesKeptLive = 0;
  std::uint64_t IdentitiesSwept = 0;
  std::uint64_t RegisterCalls = 0;
  std::uint64_t DeregisterCalls = 0;
  std::uint64_t Children = 0;
  std::uint64_t ChildrenEvicted = 0;
  std::uint64_t Parents = 0;
  std::uint64_t ParentsCap = 0;
  std::uint64_t ParentEdgesRefused = 0;
};
// The health record's process_registry object, every key always present.
std::string SizesJSON(const RegistrySizes& s);

using AliveFunc = std::function<bool(std::int64_t pid)>;

class Registry {
 public:
  static constexpr std::size_t kIdentitiesCap = 65'536;
  static constexpr std::size_t kParentsCap = 8'192;
  // Past these an entry goes even when its process is alive: the liveness
  // test of this platform answers alive for every pid, so without a ceiling
  // the maps would grow with every identity ever registered.
  static constexpr std::size_t kIdentitiesCeiling = 2 * kIdentitiesCap;
  static constexpr std::size_t kChildrenCeiling = 2 * kParentsCap;
  static constexpr int kEvictionBatch = 256;
  static constexpr std::size_t kOrderCompactAt = 131'072;
  static constexpr int kMaxDescentSteps = 64;

  // The platform's liveness test (alive for every pid on this build) and the
  // system clock.
  Registry();
  Registry(AliveFunc alive, clock::Clock& clk);

  IdentityPtr Register(std::int64_t pid, std::int64_t pid_version, std::int64_t parent_pid,
                       std::string binary_path, std::string signing_id, std::string team_id,
                       std::string platform, std::string match_reason);
  void RegisterChild(std::int64_t child, std::int64_t parent);
  void Deregister(std::int64_t pid, std::int64_t pid_version);
  std::size_t SweepDead(const AliveFunc& alive);
  std::size_t Sweep();

  // Copies, so callers never race EnrichFromProxy.
  std::optional<ProcessIdentity> Lookup(std::int64_t pid) const;
  std::optional<ProcessIdentity> LookupOwn(std::int64_t pid) const;
  std::optional<ProcessIdentity> LookupByKey(const ProcessKey& key) const;
  std::pair<std::int64_t, bool> RootAncestor(std::int64_t pid) const;
  bool IsDescendantOf(std::int64_t pid, std::int64_t ancestor) const;
  void EnrichFromProxy(std::int64_t pid, std::string_view model, std::string_view provider);

  std::size_t Count() const;
  std::vector<std::string> Platforms() const;
  RegistrySizes Sizes() const;

 private:
  struct ChildEdge {
    std::int64_t root = 0;
    std::uint64_t seq = 0;
  };
  void EvictLocked();
  void SetChildLocked(std::int64_t child, std::int64_t root);
  void ForgetPIDLocked(std::int64_t pid);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::int64_t, IdentityPtr> by_pid_;
  std::unordered_map<ProcessKey, IdentityPtr, ProcessKeyHash> by_key_;
  std::unordered_map<std::int64_t, ChildEdge> children_;
  std::deque<std::pair<std::int64_t, std::uint64_t>> children_order_;  // may hold stale edges
  std::uint64_t child_seq_ = 0;
  std::unordered_map<std::int64_t, std::int64_t> parents_;
  std::deque<ProcessKey> order_;  // may hold keys already gone from by_key_
  std::uint64_t identities_evicted_ = 0;
  std::uint64_t identities_kept_live_ = 0;
  std::uint64_t register_calls_ = 0;
  std::uint64_t deregister_calls_ = 0;
  std::uint64_t identities_swept_ = 0;
  std::uint64_t parent_edges_refused_ = 0;
  std::uint64_t children_evicted_ = 0;
  AliveFunc alive_;
  clock::Clock& clock_;
};

}  // namespace tovra::procidentity
