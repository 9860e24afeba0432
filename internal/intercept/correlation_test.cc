#include "internal/intercept/correlation.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra::intercept {
namespace {

using std::chrono::seconds;

TimePoint T0() { return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50); }

TEST(Correlation, ContextSignals) {
  clock::Fake clk(T0());
  CorrelationEngine e(clk);
  AgentRelationship r = e.AddContextSignal("P", "C", "trace-1", 3);
  EXPECT_DOUBLE_EQ(r.confidence, 0.95);
  EXPECT_EQ(r.depth, 3);
  EXPECT_EQ(r.signal_count, 1);
  EXPECT_EQ(e.GetDepth("C"), 3);
  const TimePoint first = r.first_seen;
  clk.Advance(seconds(5));
  r = e.AddContextSignal("P", "C", "trace-1", 3);
  EXPECT_NEAR(r.confidence, 0.955, 1e-12);
  EXPECT_EQ(r.signal_count, 2);
  EXPECT_EQ(r.first_seen, first);
  EXPECT_EQ(r.last_seen, first + seconds(5));
  // Depth 0 keeps the computed depth (parent's depth + 1).
  r = e.AddContextSignal("C", "D", "trace-1", 0);
  EXPECT_EQ(r.depth, 4);
  EXPECT_EQ(e.GetDepth("D"), 4);
  EXPECT_EQ(e.GetDepth("P"), 0);
  EXPECT_EQ(e.GetRoot("D"), "P");
  EXPECT_EQ(e.ChildCount("P"), 1u);
  EXPECT_EQ(e.GetParent("D")->parent_agent, "C");
  EXPECT_FALSE(e.GetParent("P"));
  EXPECT_TRUE(e.GetRelationship("P", "C"));
  EXPECT_EQ(e.AllRelationships().size(), 2u);

  r = e.AddSignatureSignal("X", "Y", "ticket", 0, "task");
  EXPECT_DOUBLE_EQ(r.confidence, 1.0);
  EXPECT_EQ(r.depth, 0);
  EXPECT_EQ(r.spawn_type, "task");
}

TEST(Correlation, RootStopsOnCycles) {
  CorrelationEngine e;
  e.AddContextSignal("A", "B", "t", 0);
  e.AddContextSignal("B", "A", "t", 0);
  EXPECT_EQ(e.GetRoot("A"), "A");
}

TEST(Correlation, SpawnDedupWindow) {
  CorrelationEngine e;
  SpawnEvent ev{.pattern_id = "p1", .parent_agent = "P", .spawn_type = "subagent", .confidence = 0.8,
                .tool_name = "Task", .server_name = "srv", .detected_at = T0()};
  std::optional<AgentRelationship> r = e.AddSpawnEvent(&ev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->child_agent, "unknown:srv:Task");
  EXPECT_EQ(r->spawn_type, "subagent");
  ev.detected_at = T0() + seconds(1);
  EXPECT_FALSE(e.AddSpawnEvent(&ev));
  EXPECT_EQ(e.GetRelationship("P", "unknown:srv:Task")->signal_count, 1);
  ev.detected_at = T0() - seconds(1);  // earlier than the stored time: a repeat
  EXPECT_FALSE(e.AddSpawnEvent(&ev));
  ev.detected_at = T0() + seconds(2);
  ASSERT_TRUE(e.AddSpawnEvent(&ev));
  EXPECT_EQ(e.GetRelationship("P", "unknown:srv:Task")->signal_count, 2);
  EXPECT_FALSE(e.AddSpawnEvent(nullptr));
}

// Spawn keys come from traffic: they are capped and swept, not kept forever.
TEST(Correlation, SpawnKeysAreBounded) {
  CorrelationEngine e;
  for (int i = 0; i < 5000; ++i) {
    SpawnEvent ev{.pattern_id = std::to_string(i), .parent_agent = "P", .child_hint = "C", .tool_name = "Task",
                  .detected_at = T0()};
    ASSERT_TRUE(e.AddSpawnEvent(&ev));
  }
  EXPECT_EQ(e.SpawnKeyCount(), CorrelationEngine::kMaxSpawnKeys);
  SpawnEvent late{.pattern_id = "late", .parent_agent = "P", .child_hint = "C", .tool_name = "Task",
                  .detected_at = T0() + seconds(3)};
  ASSERT_TRUE(e.AddSpawnEvent(&late));
  EXPECT_EQ(e.SpawnKeyCount(), 1u);  // everything older than the window was swept
}

TEST(Correlation, MergeConfidence) {
  EXPECT_DOUBLE_EQ(MergeConfidence(0.5, 0.2), 0.55);
  EXPECT_DOUBLE_EQ(MergeConfidence(1.0, 1.0), 1.0);
}

}  // namespace
}  // namespace tovra::intercept
