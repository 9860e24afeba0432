// Threat signatures: known harmful shapes of agent behaviour as 12 x 12
// capability-flow matrices, validated, loaded from JSON and matched against
// a session's or a process tree's flow by Jensen-Shannon divergence.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/behavioral/action.h"
#include "internal/behavioral/fingerprint.h"
#include "internal/behavioral/periodic_worker.h"
#include "internal/errors/error.h"

namespace tovra::behavioral {

struct ThreatSignature {
  std::string id;
  std::string name;
  FlowMatrix flow_shape{};
  double max_jsd = 0;
  std::string severity;
  float weight = 0;
  std::string description;
  std::vector<std::string> agent_types;  // empty: every agent type
  std::int64_t min_depth = 0;             // 0: any depth
  bool is_builtin = false;                // never in JSON
  Time created_at{};                      // never in JSON

  Status Validate() const;
};

struct MatchContext {
  std::string agent_type;
  std::int64_t max_depth = 0;
};

struct ThreatMatch {
  std::string signature_id;
  std::string signature_name;
  double similarity = 0;
  double max_jsd = 0;
  std::string severity;
  float weight = 0;
};

// The divergence of two 12 x 12 matrices read as 144 values, each
// normalised by its own sum; 0 when both sums are 0.
double FlatFlowJSD(const FlowMatrix& p, const FlowMatrix& q);

class ThreatSignatureRegistry {
 public:
  static constexpr std::size_t kMaxSignatures = 500;

  // ttl is held for the reaper; tick is what the reaper runs, every interval.
  ThreatSignatureRegistry(std::chrono::nanoseconds ttl, std::chrono::nanoseconds reaper_interval,
                          std::function<void()> reaper_tick);

  Status Add(ThreatSignature sig);
  // A JSON array of signatures; a decoding or validation error changes nothing.
  Status LoadFromJSON(std::string_view json_text);
  std::vector<ThreatMatch> Match(const std::optional<MatchContext>& ctx, const FlowMatrix& flow) const;
  int Len() const;
  int LearnedCount() const;
  void StartReaper() { reaper_.Start(); }
  void StopReaper() { reaper_.Stop(); }

 private:
  void EvictOldestLearnedLocked();

  mutable std::shared_mutex mu_;
  std::map<std::string, ThreatSignature> signatures_;
  std::vector<std::string> order_;
  std::chrono::nanoseconds ttl_;
  PeriodicWorker reaper_;
};

}  // namespace tovra::behavioral
