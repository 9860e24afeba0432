// The short-term memory of one agent session: a ring of the last 128
// action summaries, and counters kept for the whole session of how it moves
// between capabilities (overall and on the same resource) and at which
// depths it uses each. Every method takes the buffer's lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/behavioral/action.h"
#include "internal/behavioral/fingerprint.h"
#include "internal/errors/error.h"

namespace tovra::behavioral {

struct ActionSummary {
  std::string canonical_action;
  std::uint64_t tool_hash = 0;
  std::uint64_t resource_hash = 0;
  std::uint64_t result_hash = 0;
  std::int64_t timestamp = 0;  // nanoseconds since the Unix epoch
  float risk_score = 0;
  std::uint8_t capability = 0;
  std::uint8_t depth = 0;
  std::uint8_t flags = 0;
};

using CountMatrix = std::array<std::array<std::uint16_t, kCapabilities>, kCapabilities>;
using DepthCounts = std::array<std::array<std::uint16_t, 8>, kCapabilities>;

enum class SessionBufferState : std::uint8_t { kActive = 0, kFlushed = 1, kFreed = 2 };

struct BufferStateSnapshot {
  std::uint32_t action_count = 0;
  std::uint8_t max_depth = 0;
  FlowMatrix flow_matrix{};
};

struct SessionSnapshot {
  std::string session_id;
  std::string agent_id;
  std::string group_id;  // left out when empty
  std::vector<ActionSummary> actions;
  CountMatrix flow_matrix{};
  CountMatrix resource_flows{};
  DepthCounts depth_profile{};
  std::uint32_t action_count = 0;
  std::int64_t band2_count = 0;
  std::uint8_t max_depth = 0;
  bool is_final = false;
  Time created_at{};
  Time flushed_at{};

  // The JSON form; the encoder's error for a risk score that is not finite.
  Result<std::string> MarshalJSON() const;
};

class SessionBuffer {
 public:
  static constexpr int kRing = 128;

  void Push(const ActionSummary& s);
  FlowMatrix GetFlowMatrix() const;
  FlowMatrix ResourceFlowMatrix() const;
  DepthMatrix DepthProfile() const;
  std::uint32_t ActionCount() const;
  int Len() const;
  std::uint8_t MaxDepth() const;
  std::int64_t Band2Count() const;
  std::int64_t IncrBand2();
  BufferStateSnapshot StateSnapshot() const;
  std::optional<std::int64_t> LastTimestamp() const;
  std::vector<ActionSummary> Recent(int n) const;
  std::vector<ActionSummary> Flush();
  void Free();
  SessionSnapshot Snapshot(const std::string& session, const std::string& agent, const std::string& group) const;
  SessionSnapshot FlushSnapshot(const std::string& session, const std::string& agent, const std::string& group);
  SessionBufferState state() const;

 private:
  SessionSnapshot SnapshotLocked(const std::string& session, const std::string& agent, const std::string& group,
                                 bool final) const;
  std::vector<ActionSummary> OrderedLocked(int k) const;
  void ResetLocked();

  mutable std::mutex mu_;
  std::array<ActionSummary, kRing> ring_{};
  int head_ = 0;
  int len_ = 0;
  SessionBufferState state_ = SessionBufferState::kActive;
  std::int64_t band2_count_ = 0;
  std::uint8_t depth_max_ = 0;
  CountMatrix flow_matrix_{};
  CountMatrix resource_flows_{};
  DepthCounts depth_caps_{};
  std::uint8_t last_capability_ = 0;
  std::uint64_t last_resource_hash_ = 0;
  std::uint32_t action_count_ = 0;
};

std::shared_ptr<SessionBuffer> NewSessionBuffer();

}  // namespace tovra::behavioral
