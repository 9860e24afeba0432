#include "internal/divergence/ledger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/divergence/drop_probe_test.h"
#include "internal/log/log.h"

namespace tovra::divergence {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

int LinesWith(const std::string& text) {
  int n = 0;
  for (const std::string& l : log::RecentLines(2000)) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class LedgerTest : public ::testing::Test {
 protected:
  void Book(std::string_view gate, int n, Clock::time_point at) {
    for (int i = 0; i < n; ++i) ledger_.RecordAttritionAt(gate, "FILE_READ", at);
  }
  clock::Fake clock_{kT0};
  AttritionLedger ledger_{&clock_};
};

TEST_F(LedgerTest, NothingBookedIsAnIdleBalancedLedger) {
  const AttritionStats s = ledger_.AttritionAt(kT0);
  EXPECT_EQ(s.candidates_seen, 0u);
  EXPECT_TRUE(s.discarded_by_gate.empty());
  EXPECT_TRUE(s.window_discarded_by_gate.empty());
  EXPECT_TRUE(s.balances);
  EXPECT_FALSE(s.window_observed);
  EXPECT_EQ(s.window_seconds, 0);
  EXPECT_EQ(s.JoinLane().state, "idle");
  EXPECT_EQ(s.JoinLane().reason, "no_candidates");
  EXPECT_FALSE(s.JoinRates().ok);
}

TEST_F(LedgerTest, IntentsAloneStartTheWindowClockButNeverCloseIt) {
  ledger_.RecordDeclaredIntentAt(kT0);
  ledger_.RecordDeclaredIntentAt(kT0 + 5s);
  const AttritionStats s = ledger_.AttritionAt(kT0 + 2h);
  EXPECT_EQ(s.intents_recorded, 2u);
  EXPECT_EQ(s.window_seconds, 7200);
  EXPECT_FALSE(s.window_observed);
  EXPECT_EQ(s.JoinLane().state, "idle");
  EXPECT_EQ(s.JoinLane().reason, "no_candidates");
}

TEST_F(LedgerTest, AWindowClosesAtTenMinutesAndTwoHundredCandidates) {
  Book(kGateExpectedEffect, 150, kT0);
  ledger_.RecordEmitted();
  AttritionStats s = ledger_.AttritionAt(kT0 + 1h);
  EXPECT_FALSE(s.window_observed);
  EXPECT_EQ(s.JoinLane().state, "warming");
  EXPECT_EQ(s.JoinLane().reason, "no_completed_window");
  ASSERT_TRUE(s.JoinLane().lifetime_join_pct);
  EXPECT_DOUBLE_EQ(*s.JoinLane().lifetime_join_pct, 100);

  // 250 candidates within 3 minutes: open until 10 minutes have passed.
  AttritionLedger fresh(&clock_);
  for (int i = 0; i < 250; ++i) fresh.RecordAttritionAt(kGateNoisePath, "FILE_READ", kT0 + std::chrono::seconds(i % 180));
  EXPECT_FALSE(fresh.AttritionAt(kT0 + 9min + 59s).window_observed);
  s = fresh.AttritionAt(kT0 + 12min);
  EXPECT_TRUE(s.window_observed);
  EXPECT_EQ(s.window_seconds, 720);
  EXPECT_EQ(s.window_candidates, 250u);
}

TEST_F(LedgerTest, LaneStatesOfACompletedWindow) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string_view, int>> window;
    int intents_before = 0, intents_in = 0;
    std::string state, reason;
    bool link_pct;
  };
  const std::vector<Case> cases = {
      {"all attribution losses", {{kGateAttributionNoAgent, 150}, {kGateUntrustedAttribution, 60}}, 0, 0, "idle",
       "no_agent_traffic", false},
      {"thin sample",
       {{kGateAttributionNoAgent, 170}, {kGateExpectedEffect, 12}, {kGateNoDeclaredIntent, 18}},
       0, 0, "warming", "thin_attributable_sample", true},
      {"degraded, expired intents",
       {{kGateAttributionNoAgent, 140}, {kGateExpectedEffect, 24}, {kGateNoDeclaredIntent, 36}},
       0, 0, "degraded", "declared_intent_expired", true},
      {"degraded, never any intent",
       {{kGateExpectedEffect, 100}, {kGateNoCausalToolLink, 110}}, 0, 0, "degraded", "no_declared_intent_supply",
       true},
      {"degraded, intents in the window",
       {{kGateExpectedEffect, 100}, {kGateNoCausalToolLink, 110}}, 0, 3, "degraded", "causal_link_failing", true},
      {"degraded, intents only before",
       {{kGateExpectedEffect, 100}, {kGateNoCausalToolLink, 110}}, 3, 0, "degraded", "no_recent_declared_intent",
       true},
      {"healthy", {{kGateExpectedEffect, 200}}, 0, 0, "healthy", "", true},
  };
  for (const Case& c : cases) {
    AttritionLedger l(&clock_);
    // Intents before the window are booked into an earlier completed one.
    for (int i = 0; i < c.intents_before; ++i) l.RecordDeclaredIntentAt(kT0);
    Clock::time_point start = kT0;
    if (c.intents_before > 0) {
      for (int i = 0; i < 200; ++i) l.RecordAttritionAt(kGateExpectedEffect, "FILE_READ", kT0);
      (void)l.AttritionAt(kT0 + 10min);
      start = kT0 + 10min;
    }
    for (int i = 0; i < c.intents_in; ++i) l.RecordDeclaredIntentAt(start);
    for (const auto& [gate, n] : c.window) {
      for (int i = 0; i < n; ++i) l.RecordAttritionAt(gate, "FILE_READ", start);
    }
    const AttritionStats s = l.AttritionAt(start + 10min);
    ASSERT_TRUE(s.window_observed) << c.name;
    const JoinLaneStatus lane = s.JoinLane();
    EXPECT_EQ(lane.state, c.state) << c.name;
    EXPECT_EQ(lane.reason, c.reason) << c.name;
    EXPECT_TRUE(lane.window_join_pct) << c.name;
    EXPECT_EQ(lane.window_link_pct.has_value(), c.link_pct) << c.name;
    EXPECT_EQ(lane.window_candidates, s.window_candidates) << c.name;
  }
}

TEST_F(LedgerTest, RecoveryMarginDependsOnThePreviousState) {
  // Window join 96, lifetime join 90, window link 96.
  AttritionStats s;
  s.candidates_seen = 400;
  s.discarded_by_gate = {{std::string(kGateNoCausalToolLink), 40}, {std::string(kGateExpectedEffect), 360}};
  s.window_observed = true;
  s.window_candidates = 200;
  s.window_discarded_by_gate = {{std::string(kGateNoCausalToolLink), 8}, {std::string(kGateExpectedEffect), 192}};
  s.intents_recorded = 5;
  EXPECT_EQ(s.ComputeLane("warming").state, "warming");
  EXPECT_EQ(s.ComputeLane("warming").reason, "causal_link_failing");
  EXPECT_EQ(s.ComputeLane("healthy").state, "healthy");
  EXPECT_EQ(s.ComputeLane("").state, "healthy");
  EXPECT_DOUBLE_EQ(*s.ComputeLane("").window_join_pct, 96);
  EXPECT_DOUBLE_EQ(*s.ComputeLane("").lifetime_join_pct, 90);
}

TEST_F(LedgerTest, AfterAHealthySnapshotSixPointsOfRecoveryStayHealthy) {
  // First window: join 84 (32 unlinked); second: join 96 over a lifetime of 90.
  Book(kGateNoCausalToolLink, 32, kT0);
  Book(kGateExpectedEffect, 168, kT0);
  EXPECT_EQ(ledger_.AttritionAt(kT0 + 10min).JoinLane().state, "healthy");
  Book(kGateNoCausalToolLink, 8, kT0 + 10min);
  Book(kGateExpectedEffect, 192, kT0 + 10min);
  const AttritionStats s = ledger_.AttritionAt(kT0 + 20min);
  EXPECT_EQ(s.JoinLane().state, "healthy");  // 6 points is below the margin of 10
}

TEST_F(LedgerTest, AGateThatDidNotGrowIsAbsentFromTheWindow) {
  Book(kGateNoisePath, 200, kT0);
  (void)ledger_.AttritionAt(kT0 + 10min);
  Book(kGateExpectedEffect, 200, kT0 + 10min);
  const AttritionStats s = ledger_.AttritionAt(kT0 + 20min);
  EXPECT_EQ(s.window_discarded_by_gate, (GateCounts{{std::string(kGateExpectedEffect), 200}}));
  EXPECT_EQ(s.discarded_by_gate.size(), 2u);
}

TEST_F(LedgerTest, AnUnaccountedDiscardUnbalancesTheLedger) {
  testing::DropProbe drops;
  Book(kUnaccounted, 1, kT0);
  Book(kGateNilIntent, 1, kT0);
  const AttritionStats s = ledger_.AttritionAt(kT0);
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(s.discarded_total, 2u);
  EXPECT_FALSE(s.balances);
  EXPECT_EQ(drops.Count("divergence", "unaccounted"), 1u);
  EXPECT_EQ(drops.Count("divergence", "nil_intent"), 1u);
  // The lane counts the unaccounted candidate, never as unjoinable.
  EXPECT_DOUBLE_EQ(s.JoinRates().join_pct, 50);
}

TEST_F(LedgerTest, ClampingCountsEveryTimeAndLogsOncePerLabel) {
  const std::uint64_t before = LedgerInvariantViolations();
  EXPECT_EQ(ClampToLedger(7, 5, "test_label_x"), 5u);
  EXPECT_EQ(ClampToLedger(9, 5, "test_label_x"), 5u);
  EXPECT_EQ(ClampToLedger(3, 5, "test_label_x"), 3u);
  EXPECT_EQ(LedgerInvariantViolations(), before + 2);
  EXPECT_EQ(LinesWith("divergence attrition ledger does not balance: test_label_x=7 exceeds its denominator (5) — "
                      "the exported join rates are CLAMPED"),
            1);
  EXPECT_EQ(LinesWith("test_label_x=9"), 0);
}

TEST(AttributionDropReasonTest, MapsTheUntrustedConfidences) {
  EXPECT_EQ(AttributionDropReason("orphan"), kGateAttributionNoAgent);
  EXPECT_EQ(AttributionDropReason(unisession::AttributionConfidence::kWalked), kGateUntrustedAttribution);
  const std::uint64_t before = AttributionConfidenceUnmapped();
  EXPECT_EQ(AttributionDropReason("direct"), kGateAttributionUnmapped);
  EXPECT_EQ(AttributionDropReason("brand-new"), kGateAttributionUnmapped);
  EXPECT_EQ(AttributionConfidenceUnmapped(), before + 2);
  EXPECT_EQ(LinesWith("has no drop reason — candidates are being booked as attribution_confidence_unmapped"), 1);
}

TEST(GateTableTest, ClassesOfTheGates) {
  EXPECT_TRUE(IsDropReason(kGateHarnessHookSubtree));
  EXPECT_FALSE(IsDropReason(kUnaccounted));
  EXPECT_TRUE(CouldNotJoin(kGateNilIntent));
  EXPECT_FALSE(CouldNotJoin(kGateNoisePath));
  EXPECT_TRUE(IsAttributionReason(kGateAttributionUnmapped));
  EXPECT_FALSE(IsAttributionReason(kGateNoCausalToolLink));
  EXPECT_EQ(LaneReasonForGate(kGateUntrustedAttribution), "pre_daemon_ancestry");
}

}  // namespace
}  // namespace tovra::divergence
