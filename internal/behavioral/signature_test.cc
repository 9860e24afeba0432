#include "internal/behavioral/signature.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::behavioral {
namespace {

using namespace std::chrono_literals;

ThreatSignature Sig(std::string id, bool builtin = false) {
  ThreatSignature s;
  s.id = std::move(id);
  s.name = "exfil after read";
  s.flow_shape[0][7] = 2;
  s.flow_shape[7][0] = 1;
  s.max_jsd = 0.2;
  s.severity = "high";
  s.weight = 0.8F;
  s.is_builtin = builtin;
  return s;
}

ThreatSignatureRegistry Registry() { return ThreatSignatureRegistry(1h, 1h, [] {}); }

TEST(ThreatSignature, ValidationNamesTheFirstFault) {
  struct Case {
    const char* name;
    void (*edit)(ThreatSignature&);
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](ThreatSignature&) {}, ""},
      {"max 0.5", [](ThreatSignature& s) { s.max_jsd = 0.5; }, ""},
      {"weight 0.1", [](ThreatSignature& s) { s.weight = 0.1F; }, ""},
      {"weight 1", [](ThreatSignature& s) { s.weight = 1.0F; }, ""},
      {"no id", [](ThreatSignature& s) { s.id.clear(); }, "signature ID must not be empty"},
      {"no name", [](ThreatSignature& s) { s.name.clear(); }, "signature s1: name must not be empty"},
      {"max 0", [](ThreatSignature& s) { s.max_jsd = 0; }, "signature s1: MaxJSD must be in (0, 0.5], got 0.000000"},
      {"weight 0.09", [](ThreatSignature& s) { s.weight = 0.09F; },
       "signature s1: Weight must be in [0.1, 1.0], got 0.090000"},
      {"High", [](ThreatSignature& s) { s.severity = "High"; },
       "signature s1: invalid severity \"High\" (want critical/high/medium/low)"},
      {"no positive cell", [](ThreatSignature& s) { s.flow_shape = {}; s.flow_shape[1][1] = -1; },
       "signature s1: FlowShape must have at least one non-zero entry"},
  };
  for (const auto& c : cases) {
    ThreatSignature s = Sig("s1");
    c.edit(s);
    auto st = s.Validate();
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

TEST(ThreatSignatureRegistry, MatchesByDivergenceWithItsFilters) {
  auto r = Registry();
  ThreatSignature typed = Sig("typed");
  typed.agent_types = {"anthropic"};
  ThreatSignature deep = Sig("deep");
  deep.min_depth = 3;
  ASSERT_TRUE(r.Add(typed));
  ASSERT_TRUE(r.Add(deep));
  FlowMatrix flow{};
  flow[0][7] = 4;  // proportional to the shape
  flow[7][0] = 2;
  auto ids = [](const std::vector<ThreatMatch>& ms) {
    std::set<std::string> s;
    for (const auto& m : ms) s.insert(m.signature_id);
    return s;
  };
  const auto all = r.Match(std::nullopt, flow);
  ASSERT_EQ(all.size(), 2U);
  EXPECT_DOUBLE_EQ(all[0].similarity, 1);
  EXPECT_EQ(ids(r.Match(MatchContext{"openai", 5}, flow)), std::set<std::string>{"deep"});
  EXPECT_EQ(ids(r.Match(MatchContext{"anthropic", 2}, flow)), std::set<std::string>{"typed"});
  FlowMatrix other{};
  other[3][3] = 1;
  EXPECT_TRUE(r.Match(std::nullopt, other).empty());
  EXPECT_EQ(FlatFlowJSD(FlowMatrix{}, FlowMatrix{}), 0);
  EXPECT_DOUBLE_EQ(FlatFlowJSD(flow, other), FlatFlowJSD(other, flow));
}

TEST(ThreatSignatureRegistry, LoadFromJSONIsAllOrNothing) {
  auto r = Registry();
  EXPECT_TRUE(r.LoadFromJSON("[]"));
  EXPECT_TRUE(r.LoadFromJSON("null"));
  EXPECT_EQ(r.Len(), 0);
  std::string ten = "[";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) ten += ",";
    ten += R"({"ID":"s)" + std::to_string(i) + R"(","name":"n","flow_shape":[[0,1,0,0,0,0,0,0,0,0,0,0,9]],)"
           R"("max_jsd":0.3,"severity":")" + (i == 6 ? "bad" : "low") + R"(","weight":0.5,"unknown_key":1})";
  }
  ten += "]";
  auto st = r.LoadFromJSON(ten);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "signature[6]: signature s6: invalid severity \"bad\" (want critical/high/medium/low)");
  EXPECT_EQ(r.Len(), 0);
  EXPECT_FALSE(r.LoadFromJSON("[{"));
  EXPECT_FALSE(r.LoadFromJSON(R"([{"id": 5}])"));
  EXPECT_EQ(r.Len(), 0);
  ASSERT_TRUE(r.LoadFromJSON(R"([{"id":"j","name":"n","flow_shape":[[0,1]],"max_jsd":0.3,"severity":"low","weight":0.5}])"));
  EXPECT_EQ(r.Len(), 1);
  EXPECT_EQ(r.LearnedCount(), 1);
  FlowMatrix f{};
  f[0][1] = 1;
  EXPECT_EQ(r.Match(std::nullopt, f).size(), 1U);
}

TEST(ThreatSignatureRegistry, EvictsTheOldestLearnedAtFiveHundred) {
  auto r = Registry();
  ASSERT_TRUE(r.Add(Sig("builtin", true)));
  for (int i = 0; i < 499; ++i) ASSERT_TRUE(r.Add(Sig("l" + std::to_string(i))));
  EXPECT_EQ(r.Len(), 500);
  ASSERT_TRUE(r.Add(Sig("l5")));  // a replacement, no eviction
  EXPECT_EQ(r.Len(), 500);
  ASSERT_TRUE(r.Add(Sig("new")));
  EXPECT_EQ(r.Len(), 500);
  EXPECT_EQ(r.LearnedCount(), 499);
  FlowMatrix flow{};
  flow[0][7] = 2;
  flow[7][0] = 1;
  std::set<std::string> present;
  for (const auto& m : r.Match(std::nullopt, flow)) present.insert(m.signature_id);
  EXPECT_TRUE(present.contains("builtin"));
  EXPECT_FALSE(present.contains("l0"));
  EXPECT_TRUE(present.contains("l1"));
  EXPECT_TRUE(present.contains("new"));
}

}  // namespace
}  // namespace tovra::behavioral
