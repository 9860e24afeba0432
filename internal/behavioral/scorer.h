// The behavioural scorer: judges one action of an agent against what that
// agent, its session, its process tree and its group have done before,
// through an ordered list of gates (the first that exits decides). The
// daemon holds none: only tests construct one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/behavioral/action.h"
#include "internal/behavioral/cache.h"
#include "internal/behavioral/fingerprint.h"
#include "internal/behavioral/periodic_worker.h"
#include "internal/behavioral/session_buffer.h"

namespace tovra::behavioral {

struct GateResult {
  std::vector<Signal> signals;
  bool exit = false;
  ConfidenceBand band = ConfidenceBand::kKnownSafe;
};

class Gate {
 public:
  virtual ~Gate() = default;
  virtual GateResult Evaluate(ActionContext& ctx, AgentFingerprint& fp, SessionBuffer& buffer,
                              const std::vector<Signal>& prior) = 0;
  virtual std::string Name() const = 0;
};

struct Decision {
  ConfidenceBand band = ConfidenceBand::kKnownSafe;
  std::vector<Signal> signals;
  float threat_score = 0;
  std::string action;        // "allow", "flag", "deny"
  std::string gate_reached;  // a gate's name, or "none"
  Time timestamp{};
  std::chrono::nanoseconds latency{};
};

struct NoiseBudget {
  std::uint64_t total = 0, known_safe = 0, uncertain = 0, anomalous = 0;
  double known_safe_pct = 0, uncertain_pct = 0, anomalous_pct = 0;
  std::string status;  // "healthy", "noisy", "blind"
};

// A noisy-OR of the signals' effective weights.
float ComputeThreatScore(const std::vector<Signal>& signals);
std::string ActionForBand(ConfidenceBand band);
ActionSummary ActionToSummary(const ActionContext& ctx);

class Gate3;

class BehavioralScorer {
 public:
  static constexpr std::int64_t kMaxEntries = 100000;
  using SnapshotFunc = std::function<void(const SessionSnapshot&)>;

  using NowFunc = std::function<Time()>;
  // now: the wall clock of session ages and idle times (the system clock
  // when empty).
  BehavioralScorer(std::shared_ptr<BehaviorCache> cache, std::vector<std::shared_ptr<Gate>> gates,
                   NowFunc now = nullptr);
  ~BehavioralScorer();

  Decision Score(ActionContext& ctx);
  Gate3* GetGate3() const;
  void SetGroupEnvelopeCache(std::shared_ptr<GroupEnvelopeCache> c) { group_envelopes_ = std::move(c); }
  void SetReaperCallback(SnapshotFunc f) { on_evict_ = std::move(f); }
  void Start();
  void Stop();
  int SessionCount() const;
  int TreeSessionCount() const;
  void ExportLongSessions(std::chrono::nanoseconds min_age, const SnapshotFunc& callback);
  NoiseBudget GetNoiseBudget() const;
  // One pass of the session reaper (its worker runs it every 5 minutes).
  void Reap();

 private:
  struct SessionMeta {
    std::mutex mu;
    std::shared_ptr<SessionBuffer> buffer;
    std::string agent_id, group_id;
    Time created_at{}, last_action_time{}, last_export_at{};
    std::int64_t actions_since_export = 0;
    bool reaped = false;
  };
  struct MetaMap {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<SessionMeta>> m;
  };
  std::shared_ptr<SessionMeta> LoadOrCreateMeta(MetaMap& map, std::atomic<std::int64_t>& counter,
                                                const std::string& key, const std::string& agent,
                                                const std::string& group);
  std::shared_ptr<AgentFingerprint> ComputeGroupEnvelope(const std::string& group);

  std::shared_ptr<BehaviorCache> cache_;
  NowFunc now_;
  MetaMap sessions_;
  MetaMap tree_sessions_;
  std::atomic<std::int64_t> session_count_{0}, tree_count_{0};
  std::vector<std::shared_ptr<Gate>> gates_;
  std::shared_ptr<GroupEnvelopeCache> group_envelopes_;
  std::unique_ptr<PeriodicWorker> reaper_;
  SnapshotFunc on_evict_;
  SnapshotFunc reaper_on_evict_;
  std::mutex reaper_mu_;
  std::atomic<std::uint64_t> known_safe_{0}, uncertain_{0}, anomalous_{0}, total_{0};
};

}  // namespace tovra::behavioral
