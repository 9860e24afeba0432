#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/dashboard/server_test_support.h"
#include "internal/flowbudget/flowbudget.h"
#include "internal/json/document.h"

namespace tovra::dashboard {
namespace {

using testing::Call;
using testing::ServerFixture;

class DebugRoutes : public ServerFixture {
 protected:
  // A ring of 1500 lines "line 1" .. "line 1500"; records the n asked for.
  void MakeWithRing() {
    ServerOptions o;
    o.log_ring = [this](int n) {
      asked_ = n;
      std::vector<std::string> out;
      for (int i = std::max(1, 1501 - n); i <= 1500; ++i) out.push_back("line " + std::to_string(i));
      return out;
    };
    Make(std::move(o));
  }
  RecordedResponse Get(const std::string& target) {
    return Do({.target = target, .headers = {{"Authorization", Bearer()}}});
  }
  int asked_ = -1;
};

TEST_F(DebugRoutes, LogLineCountsAndFormats) {
  MakeWithRing();
  struct Case {
    std::string query;
    int asked;
  };
  const Case cases[] = {
      {"", 200},     {"?n=5", 5},     {"?n=5000", 1000},          {"?n=abc", 200},
      {"?n=-3", 200}, {"?n=0", 200},  {"?n=1000&format=json", 1000}, {"?n=3&format=json", 3},
      {"?n=3&format=JSON", 3},
  };
  for (const Case& c : cases) {
    const bool want_json = c.query.find("format=json") != std::string::npos;
    const RecordedResponse r = Get("/debug/logs" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(asked_, c.asked) << c.query;
    if (want_json) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.query;
      auto doc = json::Parse(r.body);
      ASSERT_TRUE(doc) << r.body;
      EXPECT_EQ(doc->Root().Find("count")->NumberText(), std::to_string(c.asked));
      EXPECT_EQ(doc->Root().Find("lines")->size(), static_cast<std::size_t>(c.asked));
      EXPECT_EQ(doc->Root().Find("lines")->Elements()[0].String(), "line " + std::to_string(1501 - c.asked));
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.query;
      EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), c.asked) << c.query;
      EXPECT_TRUE(r.body.ends_with("line 1500\n")) << c.query;
    }
  }
  EXPECT_EQ(Get("/debug/logs?n=3").body, "line 1498\nline 1499\nline 1500\n");
}

TEST_F(DebugRoutes, GrepKeepsMatchingLinesInOrder) {
  MakeWithRing();
  EXPECT_EQ(Get("/debug/logs?n=30&grep=line%20148").body, "line 1480\nline 1481\nline 1482\nline 1483\nline 1484\n"
                                                           "line 1485\nline 1486\nline 1487\nline 1488\nline 1489\n");
  EXPECT_EQ(Get("/debug/logs?n=30&grep=LINE").body, "");
  EXPECT_EQ(Get("/debug/logs?grep=nothing&format=json").body, "{\"count\":0,\"lines\":[]}\n");
}

TEST_F(DebugRoutes, FlowsWithoutABudget) {
  const RecordedResponse r = Get("/debug/flows");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"flow budget not wired (proxy may not be running)\"}\n");
}

TEST_F(DebugRoutes, FlowsNewestFirstWithTheStuckOnesApart) {
  clock::Fake clk(std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600)));  // 2026-01-01
  auto budget = std::make_shared<flowbudget::Budget>(flowbudget::ProxyConfig(), clk);
  ServerOptions o;
  o.flow_budget = budget;
  Make(std::move(o));
  EXPECT_EQ(Get("/debug/flows").body,
            "{\"snapshot\":{\"ActiveFlows\":0,\"RejectedOverload\":0,\"CompletedSuccess\":0,\"CompletedError\":0,"
            "\"ReapIdleAlive\":0,\"ReapPidDead\":0,\"ReapHygieneCap\":0,\"ReapMidRequest\":0,\"ClientClosed\":0},"
            "\"active\":[],\"stuck\":[]}\n");

  auto old_flow = budget->TryAcquire("f-old", "api.anthropic.com", 41);
  ASSERT_TRUE(old_flow);
  clk.Advance(std::chrono::seconds(10));
  auto new_flow = budget->TryAcquire("f-new", "api.openai.com", 42);
  ASSERT_TRUE(new_flow);
  clk.Advance(std::chrono::seconds(25));
  const RecordedResponse r = Get("/debug/flows");
  auto doc = json::Parse(r.body);
  ASSERT_TRUE(doc) << r.body;
  const json::Value root = doc->Root();
  EXPECT_EQ(root.Find("snapshot")->Find("ActiveFlows")->NumberText(), "2");
  const json::Value active = *root.Find("active");
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active.Elements()[0].Find("id")->String(), "f-new");
  EXPECT_EQ(active.Elements()[1].Find("id")->String(), "f-old");
  EXPECT_EQ(active.Elements()[1].Find("started_at")->String(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(active.Elements()[1].Find("age_sec")->NumberText(), "35");
  EXPECT_EQ(active.Elements()[1].Find("pid")->NumberText(), "41");
  const json::Value stuck = *root.Find("stuck");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck.Elements()[0].Find("id")->String(), "f-old");
  EXPECT_TRUE(stuck.Elements()[0].Find("stuck")->Bool());
}

}  // namespace
}  // namespace tovra::dashboard
