// The behavioural baseline of one agent: a fixed-size record, learned one
// action at a time, of what the agent usually does. Every field is guarded
// by the fingerprint's own lock, which callers take (Lock/Unlock) around
// Update, the measures and serialisation; no operation here locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/behavioral/action.h"
#include "internal/behavioral/bloom.h"
#include "internal/behavioral/capability.h"
#include "internal/behavioral/hll.h"
#include "internal/behavioral/markov.h"
#include "internal/behavioral/streaming.h"
#include "internal/errors/error.h"

namespace tovra::behavioral {

using CapVector = std::array<float, kCapabilities>;
using FlowMatrix = std::array<std::array<float, kCapabilities>, kCapabilities>;
using DepthMatrix = std::array<std::array<float, 8>, kCapabilities>;

inline constexpr std::uint8_t kNoCapability = 255;

class AgentFingerprint {
 public:
  explicit AgentFingerprint(std::string agent_id);

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  void Update(const ActionContext& action);
  bool IsDirty() const { return dirty; }
  void ClearDirty() { dirty = false; }

  // The versioned binary form (version 2; version 1 is read too).
  Result<std::string> MarshalBinary() const;
  // Decodes into a fresh fingerprint and takes it over only when the whole
  // form read: a failure leaves this one unchanged.
  Status UnmarshalBinary(std::string_view data);

  // Measures.
  bool IsNovelDomain(std::string_view domain) const { return !domain_seen.Test(domain); }
  bool IsNovelServer(std::string_view server) const { return !server_seen.Test(server); }
  bool IsNovelTool(std::string_view tool_part) const { return !tool_seen.Test(tool_part); }
  std::uint16_t ToolCount(std::string_view name) const { return tool_freq.Count(name); }
  double CapabilityJSD(const CapVector& dist) const;
  double TemporalZScore(std::chrono::nanoseconds interval) const;
  double SequenceSurprise(std::string_view action) const { return seq_model.Surprise(action); }
  double RiskZScore(double risk) const { return risk_stats.ZScore(risk); }
  double ToolCardinalityGrowth();
  double FlowJSD(const FlowMatrix& m) const;
  std::uint16_t ResourceFlowCount(int from, int to) const;
  std::uint16_t ResourceFlowCountForHash(std::uint64_t hash, int from, int to) const;
  double DepthDeviation(int capability, int depth) const;
  double TemporalFlowZScore(int from, int to, std::chrono::nanoseconds gap) const;

  std::string agent_id;
  std::string group_id;
  Time last_updated{};
  std::uint64_t total_actions = 0;
  CapVector cap_dist{};
  CountMinSketch tool_freq;
  BloomFilter domain_seen;
  BloomFilter server_seen;
  BloomFilter tool_seen;
  std::array<float, 24> hourly_activity{};
  EWMA interval_ewma;
  double interval_var = 0;
  WelfordStats risk_stats;
  MarkovChain seq_model;
  HyperLogLog unique_tools;
  HyperLogLog unique_servers;
  HyperLogLog unique_ips;
  FlowMatrix flow_matrix{};
  CountMinSketch64 resource_flow_sketch;
  DepthMatrix depth_profile{};
  FlowMatrix temporal_flow_gap{};
  FlowMatrix temporal_flow_var{};
  Time last_action_time{};
  std::string last_canonical;
  WelfordStats interval_welford;
  bool dirty = false;
  std::uint8_t last_capability = kNoCapability;
  std::uint64_t last_resource_hash = 0;
  std::uint64_t tool_card_est = 0;
  std::uint64_t tool_card_at = 0;

 private:
  friend std::shared_ptr<AgentFingerprint> CloneFingerprint(const AgentFingerprint& f);
  void UpdateCapDist(int c);
  // Every field the binary form stores, from another fingerprint.
  void CopyStoredFrom(const AgentFingerprint& o);
  std::mutex mu_;
};

std::shared_ptr<AgentFingerprint> NewFingerprint(std::string agent_id);

// The weighted union of several fingerprints (a group envelope); none for
// an empty list, a detached copy for one member. Members are read without
// locking them: pass snapshots.
std::shared_ptr<AgentFingerprint> MergeFingerprints(const std::vector<std::shared_ptr<AgentFingerprint>>& members);
// A detached copy named "group".
std::shared_ptr<AgentFingerprint> CloneFingerprint(const AgentFingerprint& f);

// The 10-byte key: the resource hash little-endian, then from, then to.
std::string ResourceFlowKey(std::uint64_t hash, std::uint8_t from, std::uint8_t to);

// Base-2 divergences.
double KLDivergence(const CapVector& p, const std::array<double, kCapabilities>& m);
double JensenShannonDivergence(const CapVector& p, const CapVector& q);
double RowJSD(const CapVector& a, const CapVector& b);
double MatrixJSD(const FlowMatrix& a, const FlowMatrix& b);

// max(1, at / 16).
std::uint64_t ToolCardRefreshEvery(std::uint64_t at);

}  // namespace tovra::behavioral
