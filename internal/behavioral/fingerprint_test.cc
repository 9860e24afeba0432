#include "internal/behavioral/fingerprint.h"

#include <gtest/gtest.h>

namespace tovra::behavioral {
namespace {

using namespace std::chrono_literals;

Time At(std::int64_t secs) { return Time(std::chrono::seconds(secs)); }

ActionContext Act(std::string canonical, std::string tool, std::string server, Time t, std::uint64_t res = 0) {
  ActionContext a;
  a.canonical_action = std::move(canonical);
  a.tool_name = std::move(tool);
  a.server_name = std::move(server);
  a.timestamp = t;
  a.resource_hash = res;
  return a;
}

TEST(Capability, TheVocabularyAndVerbCuts) {
  struct Case {
    const char* canonical;
    const char* verb;
    int cap;
  };
  const Case cases[] = {
      {"mcp:fs:read_file.read", "read", 0}, {"Execute", "execute", 3}, {"tool:unknown:Bash.RUN", "run", 3},
      {"x.unheard", "unheard", 11},         {"a.b.", "a.b.", 11},      {"m:s:t.Patch", "patch", 6},
      {"m:s:t.export", "export", 9},        {"m:s:t.drop", "drop", 2}, {"m:s:t.import", "import", 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractVerb(c.canonical), c.verb) << c.canonical;
    EXPECT_EQ(CapabilityIndex(c.canonical), c.cap) << c.canonical;
  }
  int verbs = 0;
  for (const char* v : {"read", "list", "get", "fetch", "query", "write", "delete", "remove", "destroy", "drop",
                        "execute", "run", "exec", "invoke", "call", "search", "find", "create", "add", "insert",
                        "update", "edit", "modify", "patch", "set", "send", "post", "publish", "upload", "import",
                        "download", "export"}) {
    verbs += VerbCapability(v).has_value();
  }
  EXPECT_EQ(verbs, 32);
  EXPECT_FALSE(VerbCapability("Read"));
  const auto p = SplitCanonical("a:b:c:d.e");
  EXPECT_EQ(p.domain + "|" + p.server + "|" + p.tool, "a|b|c:d.e");
  const auto q = SplitCanonical("a:b");
  EXPECT_EQ(q.tool, "unknown");
  EXPECT_EQ(SplitCanonical("solo").server, "unknown");
  EXPECT_EQ(String(ConfidenceBand::kAnomalous), "ANOMALOUS");
  EXPECT_EQ(String(static_cast<ConfidenceBand>(7)), "UNKNOWN");
}

TEST(AgentFingerprint, LearnsOneActionThenATransition) {
  auto fp = NewFingerprint("agent-1");
  EXPECT_EQ(fp->last_capability, 255);
  fp->Update(Act("mcp:fs:read_file.read", "read_file", "fs", At(1000), 42));
  EXPECT_EQ(fp->cap_dist[0], 1);
  EXPECT_FALSE(fp->IsNovelDomain("mcp"));
  EXPECT_FALSE(fp->IsNovelServer("fs"));
  EXPECT_FALSE(fp->IsNovelTool("read_file.read"));
  EXPECT_TRUE(fp->IsNovelTool("read_file"));
  EXPECT_EQ(fp->ToolCount("read_file"), 1);
  EXPECT_EQ(fp->FlowJSD(FlowMatrix{}), 0);
  for (const auto& row : fp->flow_matrix) {
    for (float v : row) EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(fp->last_capability, 0);
  EXPECT_TRUE(fp->IsDirty());

  fp->Update(Act("mcp:fs:write_file.write", "write_file", "fs", At(1010), 42));
  EXPECT_FLOAT_EQ(fp->flow_matrix[0][1], 0.05F);
  EXPECT_EQ(fp->ResourceFlowCountForHash(42, 0, 1), 1);
  EXPECT_FLOAT_EQ(fp->cap_dist[0], 0.5F);
  EXPECT_FLOAT_EQ(fp->cap_dist[1], 0.5F);
  EXPECT_FLOAT_EQ(fp->temporal_flow_gap[0][1], 1.0F);
  EXPECT_FLOAT_EQ(fp->temporal_flow_var[0][1], 9.0F);
  EXPECT_DOUBLE_EQ(fp->interval_ewma.value, 10);
}

TEST(AgentFingerprint, HoursDepthsAndZScores) {
  auto fp = NewFingerprint("a");
  for (int i = 0; i < 3; ++i) {
    auto a = Act("m:s:t.read", "t", "s", At(7200 + i));
    a.depth = i == 0 ? -3 : 12;
    fp->Update(a);
  }
  int touched = 0;
  for (float h : fp->hourly_activity) {
    if (h != 0) {
      EXPECT_NEAR(h, 0.271F, 1e-6);
      ++touched;
    }
  }
  EXPECT_EQ(touched, 1);
  EXPECT_GT(fp->depth_profile[0][0], 0);
  EXPECT_GT(fp->depth_profile[0][7], 0);
  EXPECT_EQ(fp->DepthDeviation(0, 7), 0);  // the most used bucket
  EXPECT_GT(fp->DepthDeviation(0, -1), 0);
  EXPECT_EQ(fp->DepthDeviation(5, 0), 1);  // an all-zero row
  EXPECT_EQ(fp->DepthDeviation(12, 0), 1);
  EXPECT_EQ(fp->TemporalFlowZScore(12, 0, 1s), 0);
  EXPECT_EQ(fp->RiskZScore(9), 0);  // all risk samples equal
  // Intervals 1 and 1: equal samples.
  EXPECT_EQ(fp->TemporalZScore(5s), 0);
}

TEST(AgentFingerprint, ToolCardinalityReestimatesAfterASixteenthMore) {
  EXPECT_EQ(ToolCardRefreshEvery(32), 2U);
  EXPECT_EQ(ToolCardRefreshEvery(10), 1U);
  auto fp = NewFingerprint("a");
  EXPECT_EQ(fp->ToolCardinalityGrowth(), 0);
  for (int i = 0; i < 32; ++i) fp->Update(Act("m:s:t" + std::to_string(i) + ".read", "t" + std::to_string(i), "s", At(i + 1)));
  EXPECT_NEAR(fp->ToolCardinalityGrowth(), 1.0, 0.1);
  EXPECT_EQ(fp->tool_card_at, 32U);
  fp->Update(Act("m:s:x.read", "x", "s", At(100)));
  fp->ToolCardinalityGrowth();
  EXPECT_EQ(fp->tool_card_at, 32U);
  fp->Update(Act("m:s:y.read", "y", "s", At(101)));
  fp->ToolCardinalityGrowth();
  EXPECT_EQ(fp->tool_card_at, 34U);
}

TEST(MergeFingerprints, WeighsMembersByTheirActions) {
  auto a = NewFingerprint("a"), b = NewFingerprint("b");
  a->group_id = "g";
  for (int i = 0; i < 30; ++i) a->Update(Act("m:s:t.read", "t", "s", At(i + 1)));
  for (int i = 0; i < 10; ++i) b->Update(Act("m:s:u.write", "u", "s", At(i + 1)));
  auto m = MergeFingerprints({a, b});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->agent_id, "group");
  EXPECT_EQ(m->group_id, "g");
  EXPECT_EQ(m->total_actions, 40U);
  EXPECT_FLOAT_EQ(m->cap_dist[0], 0.75F);
  EXPECT_FLOAT_EQ(m->cap_dist[1], 0.25F);
  EXPECT_FALSE(m->IsNovelTool("t.read"));
  EXPECT_FALSE(m->IsNovelTool("u.write"));
  EXPECT_EQ(m->last_capability, 255);
  EXPECT_FALSE(m->dirty);

  auto z1 = NewFingerprint("z1"), z2 = NewFingerprint("z2");
  z1->group_id = "gz";
  auto empty = MergeFingerprints({z1, z2});
  EXPECT_EQ(empty->group_id, "gz");
  EXPECT_EQ(empty->total_actions, 0U);
  EXPECT_EQ(MergeFingerprints({}), nullptr);
  auto single = MergeFingerprints({a});
  EXPECT_EQ(single->total_actions, 30U);
  EXPECT_EQ(single->last_capability, 255);
  EXPECT_FALSE(single->dirty);
}

TEST(Divergences, MatrixAndDistribution) {
  FlowMatrix one{};
  one[0][1] = 1;
  EXPECT_EQ(MatrixJSD(one, one), 0);
  EXPECT_DOUBLE_EQ(MatrixJSD(one, FlowMatrix{}), 0.5);
  EXPECT_EQ(MatrixJSD(FlowMatrix{}, FlowMatrix{}), 0);
  CapVector p{}, q{};
  p[0] = 1;
  q[3] = 1;
  EXPECT_DOUBLE_EQ(JensenShannonDivergence(p, q), 1);
  EXPECT_EQ(ResourceFlowKey(0x0102, 3, 4), std::string("\x02\x01\0\0\0\0\0\0\x03\x04", 10));
}

}  // namespace
}  // namespace tovra::behavioral
