#include "internal/divergence/ledger.h"

#include <array>

#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::divergence {
namespace {

enum class GateKind { kAttribution, kUnlinked, kPostJoin };

struct GateRow {
  std::string_view gate;
  GateKind kind;
  std::string_view lane_reason;
};

constexpr std::array<GateRow, 19> kGates = {{
    {kGateUntrustedAttribution, GateKind::kAttribution, "pre_daemon_ancestry"},
    {kGateAttributionNoAgent, GateKind::kAttribution, "no_agent_traffic"},
    {kGateAttributionUnmapped, GateKind::kAttribution, "attribution_unclassified"},
    {kGateNoCausalToolLink, GateKind::kUnlinked, "no_declared_intent_supply"},
    {kGateNoDeclaredIntent, GateKind::kUnlinked, "declared_intent_expired"},
    {kGateNilIntent, GateKind::kUnlinked, "nil_intent_reached_check"},
    {kGateNoisePath, GateKind::kPostJoin, ""},
    {kGateAncestorPath, GateKind::kPostJoin, ""},
    {kGateNetworkOnlyTool, GateKind::kPostJoin, ""},
    {kGateUnknownTool, GateKind::kPostJoin, ""},
    {kGateWildcardToolBenign, GateKind::kPostJoin, ""},
    {kGateNonSecretCredentialRead, GateKind::kPostJoin, ""},
    {kGateDeclaredPathMatch, GateKind::kPostJoin, ""},
    {kGateDirectoryEvent, GateKind::kPostJoin, ""},
    {kGateWeakActionTypeMismatch, GateKind::kPostJoin, ""},
    {kGateBenignReadOtherPath, GateKind::kPostJoin, ""},
    {kGateExpectedEffect, GateKind::kPostJoin, ""},
    {kGateOwnHookExec, GateKind::kPostJoin, ""},
    {kGateHarnessHookSubtree, GateKind::kPostJoin, ""},
}};

const GateRow* FindGate(std::string_view gate) {
  for (const GateRow& r : kGates) {
    if (r.gate == gate) return &r;
  }
  return nullptr;
}

std::atomic<std::uint64_t> g_violations{0};
std::atomic<std::uint64_t> g_unmapped{0};
std::once_flag g_unmapped_logged;

std::mutex& ReportedMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string, std::less<>>& Reported() {
  static std::set<std::string, std::less<>> labels;
  return labels;
}

template <class Pred>
std::uint64_t SumIf(const GateCounts& counts, Pred pred) {
  std::uint64_t sum = 0;
  for (const auto& [gate, n] : counts) {
    if (pred(gate)) sum += n;
  }
  return sum;
}

bool IsUnlinked(std::string_view gate) { return CouldNotJoin(gate) && !IsAttributionReason(gate); }

double Pct(std::uint64_t num, std::uint64_t den) { return static_cast<double>(num) / static_cast<double>(den) * 100; }

// Positive differences a - b per gate of a.
GateCounts Minus(const GateCounts& a, const GateCounts& b) {
  GateCounts out;
  for (const auto& [gate, n] : a) {
    auto it = b.find(gate);
    const std::uint64_t base = it != b.end() ? it->second : 0;
    if (n > base) out[gate] = n - base;
  }
  return out;
}

const drops::Reason& ReasonRef() {
  static const drops::Reason r = drops::Analysis(
      "divergence", "unaccounted", kGates[0].gate, kGates[1].gate, kGates[2].gate, kGates[3].gate, kGates[4].gate,
      kGates[5].gate, kGates[6].gate, kGates[7].gate, kGates[8].gate, kGates[9].gate, kGates[10].gate,
      kGates[11].gate, kGates[12].gate, kGates[13].gate, kGates[14].gate, kGates[15].gate, kGates[16].gate,
      kGates[17].gate, kGates[18].gate);
  return r;
}
// Declared at package start-up.
[[maybe_unused]] const drops::Reason& kDeclared = ReasonRef();

}  // namespace

bool IsDropReason(std::string_view gate) { return FindGate(gate) != nullptr; }

bool CouldNotJoin(std::string_view gate) {
  const GateRow* r = FindGate(gate);
  return r != nullptr && r->kind != GateKind::kPostJoin;
}

bool IsAttributionReason(std::string_view gate) {
  const GateRow* r = FindGate(gate);
  return r != nullptr && r->kind == GateKind::kAttribution;
}

std::string_view LaneReasonForGate(std::string_view gate) {
  const GateRow* r = FindGate(gate);
  return r != nullptr ? r->lane_reason : std::string_view();
}

const drops::Reason& DivergenceDropReason() { return ReasonRef(); }

std::string_view AttributionDropReason(std::string_view confidence) {
  if (confidence == "orphan") return kGateAttributionNoAgent;
  if (confidence == "walked") return kGateUntrustedAttribution;
  g_unmapped.fetch_add(1);
  std::call_once(g_unmapped_logged, [&] {
    log::Error(
        "divergence: attribution confidence {} has no drop reason — candidates are being booked as {} instead of "
        "being classified. Either a new unisession.AttributionConfidence was added without a mapping, or a TRUSTED "
        "confidence (direct/child) is reaching the untrusted gate, which is a control-flow defect. "
        "AttributionConfidenceUnmapped() counts every occurrence.",
        textfmt::QuoteText(confidence), kGateAttributionUnmapped);
  });
  return kGateAttributionUnmapped;
}

std::string_view AttributionDropReason(unisession::AttributionConfidence confidence) {
  return AttributionDropReason(unisession::ConfidenceWord(confidence));
}

std::uint64_t AttributionConfidenceUnmapped() { return g_unmapped.load(); }

std::uint64_t ClampToLedger(std::uint64_t value, std::uint64_t denominator, std::string_view label) {
  if (value <= denominator) return value;
  g_violations.fetch_add(1);
  bool first = false;
  {
    std::lock_guard lock(ReportedMu());
    first = Reported().emplace(label).second;
  }
  if (first) {
    log::Error(
        "divergence attrition ledger does not balance: {}={} exceeds its denominator ({}) — the exported join rates "
        "are CLAMPED and understate the truth. A gate is being tallied without its candidate, or a candidate without "
        "its gate. This is an accounting defect, not a busy host; LedgerInvariantViolations() counts every "
        "occurrence.",
        label, value, denominator);
  }
  return denominator;
}

std::uint64_t LedgerInvariantViolations() { return g_violations.load(); }

AttritionStats::JoinRate AttritionStats::JoinRates() const {
  if (candidates_seen == 0) return {};
  const std::uint64_t unjoinable = ClampToLedger(SumIf(discarded_by_gate, CouldNotJoin), candidates_seen, "unjoinable");
  return {Pct(candidates_seen - unjoinable, candidates_seen), Pct(emitted, candidates_seen), true};
}

Rate AttritionStats::AttributionRate() const {
  if (candidates_seen == 0) return {};
  const std::uint64_t losses =
      ClampToLedger(SumIf(discarded_by_gate, IsAttributionReason), candidates_seen, "attribution_class");
  return {Pct(candidates_seen - losses, candidates_seen), true};
}

Rate AttritionStats::LinkRate() const {
  const std::uint64_t losses =
      ClampToLedger(SumIf(discarded_by_gate, IsAttributionReason), candidates_seen, "attribution_class");
  if (losses == candidates_seen) return {};
  const std::uint64_t attributable = candidates_seen - losses;
  const std::uint64_t unlinked = ClampToLedger(SumIf(discarded_by_gate, IsUnlinked), attributable, "unlinked");
  return {Pct(attributable - unlinked, attributable), true};
}

Rate AttritionStats::WindowJoinRate() const {
  if (!window_observed || window_candidates == 0) return {};
  const std::uint64_t unjoinable =
      ClampToLedger(SumIf(window_discarded_by_gate, CouldNotJoin), window_candidates, "window_unjoinable");
  return {Pct(window_candidates - unjoinable, window_candidates), true};
}

AttritionStats::WindowLink AttritionStats::WindowLinkRate() const {
  if (!window_observed || window_candidates == 0) return {};
  const std::uint64_t losses = ClampToLedger(SumIf(window_discarded_by_gate, IsAttributionReason), window_candidates,
                                             "window_attribution_class");
  if (losses == window_candidates) return {};
  const std::uint64_t attributable = window_candidates - losses;
  const std::uint64_t unlinked =
      ClampToLedger(SumIf(window_discarded_by_gate, IsUnlinked), attributable, "window_unlinked");
  return {Pct(attributable - unlinked, attributable), attributable, true};
}

std::string LaneReason(const GateCounts& counts, std::uint64_t intents_count, std::uint64_t lifetime_intents) {
  std::string_view best;
  std::uint64_t best_n = 0;
  for (const auto& [gate, n] : counts) {
    if (n == 0 || !CouldNotJoin(gate)) continue;
    if (n > best_n) {
      best = gate;
      best_n = n;
    }
  }
  if (best.empty()) return "";
  const std::string_view reason = LaneReasonForGate(best);
  if (reason.empty()) return "unmapped_gate:" + std::string(best);
  if (best == kGateNoCausalToolLink) {
    if (lifetime_intents == 0) return "no_declared_intent_supply";
    return intents_count != 0 ? "causal_link_failing" : "no_recent_declared_intent";
  }
  return std::string(reason);
}

JoinLaneStatus AttritionStats::ComputeLane(std::string_view previous_state) const {
  JoinLaneStatus lane;
  lane.window_candidates = window_candidates;
  lane.window_seconds = window_seconds;
  if (candidates_seen == 0) {
    lane.state = "idle";
    lane.reason = "no_candidates";
    return lane;
  }
  const double lifetime = JoinRates().join_pct;
  lane.lifetime_join_pct = lifetime;
  const Rate wj = WindowJoinRate();
  if (!wj.ok) {
    lane.state = "warming";
    lane.reason = "no_completed_window";
    return lane;
  }
  lane.window_join_pct = wj.pct;
  const WindowLink wl = WindowLinkRate();
  lane.window_attributable = wl.attributable;
  if (!wl.ok) {
    lane.state = "idle";
    lane.reason = "no_agent_traffic";
    return lane;
  }
  lane.window_link_pct = wl.pct;
  if (wl.pct >= 50) {
    const double margin = previous_state == "warming" ? 5 : 10;
    if (wj.pct - lifetime >= margin) {
      const std::uint64_t outside_intents =
          intents_recorded > window_intents_recorded ? intents_recorded - window_intents_recorded : 0;
      lane.state = "warming";
      lane.reason = LaneReason(Minus(discarded_by_gate, window_discarded_by_gate), outside_intents, intents_recorded);
    } else {
      lane.state = "healthy";
    }
    return lane;
  }
  if (wl.attributable < 50) {
    lane.state = "warming";
    lane.reason = "thin_attributable_sample";
    return lane;
  }
  GateCounts unlinked;
  for (const auto& [gate, n] : window_discarded_by_gate) {
    if (!IsAttributionReason(gate)) unlinked[gate] = n;
  }
  lane.state = "degraded";
  lane.reason = LaneReason(unlinked, window_intents_recorded, intents_recorded);
  return lane;
}

JoinLaneStatus AttritionStats::JoinLane() const { return lane ? *lane : ComputeLane(""); }

AttritionLedger::AttritionLedger(clock::Clock* clock) : clock_(clock != nullptr ? clock : &clock::System()) {}

void AttritionLedger::StartWindowLocked(std::chrono::system_clock::time_point now) {
  window_start_ = now;
  base_seen_ = seen_;
  base_emitted_ = emitted_;
  base_intents_ = intents_;
  base_discards_ = discards_;
}

void AttritionLedger::RecordAttrition(std::string_view gate, std::string_view action_type) {
  RecordAttritionAt(gate, action_type, clock_->Now().wall);
}

void AttritionLedger::RecordAttritionAt(std::string_view gate, std::string_view action_type,
                                        std::chrono::system_clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    // The window opens with the candidate that starts it, so its base copy
    // is taken before that candidate is counted.
    if (!window_start_) StartWindowLocked(now);
    ++seen_;
    ++discards_[std::string(gate)];
  }
  drops::Record(DivergenceDropReason().Named(gate), action_type);
}

void AttritionLedger::RecordEmitted() {
  std::lock_guard lock(mu_);
  ++seen_;
  ++emitted_;
}

void AttritionLedger::RecordDeclaredIntent() { RecordDeclaredIntentAt(clock_->Now().wall); }

void AttritionLedger::RecordDeclaredIntentAt(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!window_start_) StartWindowLocked(now);
  ++intents_;
}

void AttritionLedger::RollWindowLocked(std::chrono::system_clock::time_point now) {
  if (!window_start_) return;
  if (now - *window_start_ < kWindowMinSpan) return;
  if (seen_ - base_seen_ < kWindowMinCandidates) return;
  Window w;
  w.seen = seen_ - base_seen_;
  w.emitted = emitted_ - base_emitted_;
  w.intents = intents_ - base_intents_;
  w.by_reason = Minus(discards_, base_discards_);
  w.span = now - *window_start_;
  last_ = std::move(w);
  StartWindowLocked(now);
}

AttritionStats AttritionLedger::Attrition() { return AttritionAt(clock_->Now().wall); }

AttritionStats AttritionLedger::AttritionAt(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  RollWindowLocked(now);
  AttritionStats s;
  s.candidates_seen = seen_;
  s.emitted = emitted_;
  s.intents_recorded = intents_;
  std::uint64_t declared = 0;
  for (const auto& [gate, n] : discards_) {
    s.dropped += n;
    if (IsDropReason(gate)) declared += n;
  }
  s.discarded_total = s.dropped;
  s.discarded_by_gate = discards_;
  s.balances = s.candidates_seen == s.emitted + s.dropped && s.dropped == declared;
  if (last_) {
    s.window_observed = true;
    s.window_candidates = last_->seen;
    s.window_emitted = last_->emitted;
    s.window_intents_recorded = last_->intents;
    s.window_discarded_by_gate = last_->by_reason;
    s.window_seconds = std::chrono::duration_cast<std::chrono::seconds>(last_->span).count();
  } else if (window_start_) {
    s.window_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *window_start_).count();
  }
  JoinLaneStatus lane = s.ComputeLane(previous_state_);
  previous_state_ = lane.state;
  s.lane = std::move(lane);
  return s;
}

AttritionLedger& Ledger() {
  static AttritionLedger* ledger = new AttritionLedger();
  return *ledger;
}

}  // namespace tovra::divergence
