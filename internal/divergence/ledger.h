// The attrition ledger: every observed action taken up for comparison with a
// declared intent is a candidate, and each candidate ends either emitted as a
// finding or discarded at a named gate. The ledger counts candidates, emitted
// findings, discards per gate and declared intents, over the process lifetime
// and over the last completed window (at least 10 minutes and 200
// candidates), and derives join, attribution and link rates and the join
// lane's state from them. One process-wide ledger (Ledger()); tests build
// their own on a fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/clock/clock.h"
#include "internal/drops/reason.h"
#include "internal/unisession/session.h"

namespace tovra::divergence {

// The nineteen declared gates, in table order.
inline constexpr std::string_view kGateUntrustedAttribution = "untrusted_attribution";
inline constexpr std::string_view kGateAttributionNoAgent = "attribution_no_agent";
inline constexpr std::string_view kGateAttributionUnmapped = "attribution_confidence_unmapped";
inline constexpr std::string_view kGateNoCausalToolLink = "no_causal_tool_link";
inline constexpr std::string_view kGateNoDeclaredIntent = "no_declared_intent";
inline constexpr std::string_view kGateNilIntent = "nil_intent";
inline constexpr std::string_view kGateNoisePath = "noise_path";
inline constexpr std::string_view kGateAncestorPath = "ancestor_path";
inline constexpr std::string_view kGateNetworkOnlyTool = "network_only_tool";
inline constexpr std::string_view kGateUnknownTool = "unknown_tool";
inline constexpr std::string_view kGateWildcardToolBenign = "wildcard_tool_benign";
inline constexpr std::string_view kGateNonSecretCredentialRead = "non_secret_credential_read";
inline constexpr std::string_view kGateDeclaredPathMatch = "declared_path_match";
inline constexpr std::string_view kGateDirectoryEvent = "directory_event";
inline constexpr std::string_view kGateWeakActionTypeMismatch = "weak_action_type_mismatch";
inline constexpr std::string_view kGateBenignReadOtherPath = "benign_read_other_path";
inline constexpr std::string_view kGateExpectedEffect = "expected_effect";
inline constexpr std::string_view kGateOwnHookExec = "own_hook_exec";
inline constexpr std::string_view kGateHarnessHookSubtree = "harness_hook_subtree";
// A candidate discarded without a gate; not a declared gate.
inline constexpr std::string_view kUnaccounted = "unaccounted";

bool IsDropReason(std::string_view gate);
bool CouldNotJoin(std::string_view gate);
bool IsAttributionReason(std::string_view gate);
// The lane reason of an unjoinable gate; empty for any other name.
std::string_view LaneReasonForGate(std::string_view gate);

// "divergence"/"unaccounted", class analysis, with the gates as sub-reasons.
const drops::Reason& DivergenceDropReason();

// The gate of an untrusted attribution confidence: "orphan" gives
// "attribution_no_agent", "walked" "untrusted_attribution", anything else
// "attribution_confidence_unmapped" (counted, and logged once per process).
std::string_view AttributionDropReason(std::string_view confidence);
std::string_view AttributionDropReason(unisession::AttributionConfidence confidence);
std::uint64_t AttributionConfidenceUnmapped();

// The value, or the denominator when the value exceeds it: counted every
// time, logged once per label.
std::uint64_t ClampToLedger(std::uint64_t value, std::uint64_t denominator, std::string_view label);
std::uint64_t LedgerInvariantViolations();

using GateCounts = std::map<std::string, std::uint64_t>;

struct JoinLaneStatus {
  std::string state;  // "healthy", "warming", "degraded" or "idle"
  std::string reason;
  std::optional<double> window_join_pct;
  std::optional<double> lifetime_join_pct;
  std::optional<double> window_link_pct;
  std::uint64_t window_attributable = 0;
  std::uint64_t window_candidates = 0;
  std::int64_t window_seconds = 0;
};

struct Rate {
  double pct = 0;
  bool ok = false;
};

struct AttritionStats {
  std::uint64_t candidates_seen = 0;
  std::uint64_t emitted = 0;
  std::uint64_t dropped = 0;
  std::uint64_t discarded_total = 0;
  GateCounts discarded_by_gate;
  bool balances = true;
  bool window_observed = false;
  std::uint64_t window_candidates = 0;
  std::uint64_t window_emitted = 0;
  GateCounts window_discarded_by_gate;
  std::int64_t window_seconds = 0;
  std::uint64_t intents_recorded = 0;
  std::uint64_t window_intents_recorded = 0;
  // The lane computed when the snapshot was taken.
  std::optional<JoinLaneStatus> lane;

  // (join percentage, emitted percentage, ok).
  struct JoinRate {
    double join_pct = 0;
    double emitted_pct = 0;
    bool ok = false;
  };
  JoinRate JoinRates() const;
  Rate AttributionRate() const;
  Rate LinkRate() const;
  Rate WindowJoinRate() const;
  struct WindowLink {
    double pct = 0;
    std::uint64_t attributable = 0;
    bool ok = false;
  };
  WindowLink WindowLinkRate() const;
  // The attached lane, or one computed with an empty previous state.
  JoinLaneStatus JoinLane() const;
  JoinLaneStatus ComputeLane(std::string_view previous_state) const;
};

// The reason among the unjoinable gates of counts with the highest count
// (never 0); "no_causal_tool_link" is refined by the intents.
std::string LaneReason(const GateCounts& counts, std::uint64_t intents_count, std::uint64_t lifetime_intents);

inline constexpr auto kWindowMinSpan = std::chrono::minutes(10);
inline constexpr std::uint64_t kWindowMinCandidates = 200;

class AttritionLedger {
 public:
  // clock must outlive the ledger; null: the system clock.
  explicit AttritionLedger(clock::Clock* clock = nullptr);

  // One discarded candidate under gate for the action type; the drop is
  // also counted under the divergence reason named with the gate.
  void RecordAttrition(std::string_view gate, std::string_view action_type);
  void RecordAttritionAt(std::string_view gate, std::string_view action_type, std::chrono::system_clock::time_point now);
  // One candidate seen and emitted.
  void RecordEmitted();
  void RecordDeclaredIntent();
  void RecordDeclaredIntentAt(std::chrono::system_clock::time_point now);
  AttritionStats Attrition();
  AttritionStats AttritionAt(std::chrono::system_clock::time_point now);

 private:
  struct Window {
    std::uint64_t seen = 0, emitted = 0, intents = 0;
    GateCounts by_reason;
    std::chrono::nanoseconds span{0};
  };
  void RollWindowLocked(std::chrono::system_clock::time_point now);
  void StartWindowLocked(std::chrono::system_clock::time_point now);

  clock::Clock* clock_;
  std::mutex mu_;
  std::uint64_t seen_ = 0, emitted_ = 0, intents_ = 0;
  GateCounts discards_;
  std::optional<std::chrono::system_clock::time_point> window_start_;
  std::uint64_t base_seen_ = 0, base_emitted_ = 0, base_intents_ = 0;
  GateCounts base_discards_;
  std::optional<Window> last_;
  std::string previous_state_;
};

// The process-wide ledger.
AttritionLedger& Ledger();

}  // namespace tovra::divergence
