#include "internal/behavioral/session_buffer.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::behavioral {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ActionSummary S(std::uint8_t cap, std::uint64_t res = 0, std::int64_t ts = 0, std::uint8_t depth = 0) {
  ActionSummary s;
  s.canonical_action = "m:s:t.x";
  s.capability = cap;
  s.resource_hash = res;
  s.timestamp = ts;
  s.depth = depth;
  return s;
}

TEST(SessionBuffer, AFreshBufferIsEmpty) {
  SessionBuffer b;
  EXPECT_EQ(b.Len(), 0);
  EXPECT_FALSE(b.LastTimestamp());
  EXPECT_TRUE(b.Recent(5).empty());
  EXPECT_EQ(b.GetFlowMatrix(), FlowMatrix{});
  EXPECT_EQ(b.ActionCount(), 0U);
}

TEST(SessionBuffer, CountsTransitionsAndResourceCrossings) {
  struct Case {
    std::string name;
    std::vector<ActionSummary> pushes;
    int flow01;
    int res01;
  };
  const std::vector<Case> cases = {
      {"one push", {S(0, 5)}, 0, 0},
      {"same resource, new capability", {S(0, 5), S(1, 5)}, 1, 1},
      {"same capability", {S(0, 5), S(0, 5)}, 0, 0},
      {"another resource", {S(0, 5), S(1, 6)}, 1, 0},
      {"resource hash 0", {S(0, 0), S(1, 0)}, 1, 0},
  };
  for (const auto& c : cases) {
    SessionBuffer b;
    for (const auto& s : c.pushes) b.Push(s);
    EXPECT_FLOAT_EQ(b.GetFlowMatrix()[0][1], static_cast<float>(c.flow01)) << c.name;
    EXPECT_FLOAT_EQ(b.ResourceFlowMatrix()[0][1], static_cast<float>(c.res01)) << c.name;
  }
  SessionBuffer odd;
  odd.Push(S(200, 0, 0, 9));
  odd.Push(S(200));
  EXPECT_FLOAT_EQ(odd.GetFlowMatrix()[11][11], 1);
  EXPECT_EQ(odd.Recent(1)[0].capability, 200);
  EXPECT_EQ(odd.MaxDepth(), 9);
  EXPECT_FLOAT_EQ(odd.DepthProfile()[11][7], 0.5F);
}

TEST(SessionBuffer, TheRingKeepsTheNewest128) {
  SessionBuffer b;
  for (int i = 0; i < 129; ++i) b.Push(S(0, 0, i));
  EXPECT_EQ(b.Len(), 128);
  EXPECT_EQ(b.ActionCount(), 129U);
  const auto r = b.Recent(200);
  ASSERT_EQ(r.size(), 128U);
  EXPECT_EQ(r.front().timestamp, 1);
  EXPECT_EQ(r.back().timestamp, 128);
  EXPECT_TRUE(b.Recent(0).empty());
  EXPECT_TRUE(b.Recent(-1).empty());
  EXPECT_EQ(b.LastTimestamp(), std::optional<std::int64_t>(128));
  const auto snap = b.Snapshot("s", "a", "");
  EXPECT_EQ(snap.created_at, Time(std::chrono::nanoseconds(1)));
}

TEST(SessionBuffer, FlushKeepsCountersWhileFlushSnapshotAndFreeClearThem) {
  SessionBuffer flushed, snapped, freed;
  for (auto* b : {&flushed, &snapped, &freed}) b->Push(S(0));
  EXPECT_EQ(flushed.Flush().size(), 1U);
  EXPECT_EQ(flushed.state(), SessionBufferState::kFlushed);
  EXPECT_EQ(snapped.IncrBand2(), 1);
  EXPECT_EQ(snapped.IncrBand2(), 2);
  EXPECT_EQ(snapped.Band2Count(), 2);
  const auto final = snapped.FlushSnapshot("s", "a", "g");
  EXPECT_TRUE(final.is_final);
  EXPECT_EQ(final.band2_count, 2);
  EXPECT_EQ(snapped.Band2Count(), 0);
  freed.Free();
  EXPECT_EQ(freed.state(), SessionBufferState::kFreed);
  for (auto* b : {&flushed, &snapped, &freed}) b->Push(S(1));
  EXPECT_FLOAT_EQ(flushed.GetFlowMatrix()[0][1], 1);
  EXPECT_FLOAT_EQ(snapped.GetFlowMatrix()[0][1], 0);
  EXPECT_FLOAT_EQ(freed.GetFlowMatrix()[0][1], 0);
}

TEST(SessionSnapshot, EncodesItsKeysAndRefusesANonFiniteRisk) {
  SessionBuffer empty;
  const auto s = empty.Snapshot("sess", "agent", "");
  EXPECT_EQ(s.created_at, s.flushed_at);
  auto text = s.MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(R"({"session_id":"sess","agent_id":"agent","actions":[],"flow_matrix":[[0,)"));
  EXPECT_THAT(*text, Not(HasSubstr("group_id")));
  EXPECT_THAT(*text, HasSubstr(R"("action_count":0,"band2_count":0,"max_depth":0,"is_final":false,"created_at":")"));

  SessionBuffer one;
  ActionSummary a = S(3, 7, 1500000000123456789, 2);
  a.tool_hash = 18446744073709551615ULL;
  a.risk_score = 0.5F;
  one.Push(a);
  auto t = one.Snapshot("s", "a", "g").MarshalJSON();
  ASSERT_TRUE(t);
  EXPECT_THAT(*t, HasSubstr(R"("group_id":"g","actions":[{"canonical_action":"m:s:t.x","tool_hash":18446744073709551615,)"
                            R"("resource_hash":7,"result_hash":0,"timestamp":1500000000123456789,"risk_score":0.5,)"
                            R"("capability":3,"depth":2,"flags":0}])"));
  EXPECT_THAT(*t, HasSubstr(R"("created_at":"2017-07-14T02:40:00.123456789Z")"));

  SessionBuffer bad;
  ActionSummary n = S(0);
  n.risk_score = std::numeric_limits<float>::quiet_NaN();
  bad.Push(n);
  EXPECT_FALSE(bad.Snapshot("s", "a", "").MarshalJSON());
}

}  // namespace
}  // namespace tovra::behavioral
