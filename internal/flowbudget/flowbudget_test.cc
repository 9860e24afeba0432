#include "internal/flowbudget/flowbudget.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::flowbudget {
namespace {

TEST(FlowBudget, AFullBudgetRefusesUntilASlotIsReleasedAndReleaseCountsOnce) {
  clock::Fake clk(std::chrono::system_clock::now());
  Budget b(ProxyConfig(), clk);
  std::vector<std::shared_ptr<FlowHandle>> held;
  for (int i = 0; i < 1000; ++i) {
    auto h = b.TryAcquire("ne:" + std::to_string(i), "api.anthropic.com", 7);
    ASSERT_TRUE(h.has_value());
    held.push_back(*h);
  }
  auto refused = b.TryAcquire("one-more", "h", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kErrBudgetExhausted));
  EXPECT_EQ(refused.error().Text(), "flow budget exhausted");
  EXPECT_EQ(b.GetSnapshot().rejected_overload, 1);
  held[0]->Release(true);
  held[0]->Release(false);
  Snapshot s = b.GetSnapshot();
  EXPECT_EQ(s.active_flows, 999);
  EXPECT_EQ(s.completed_success, 1);
  EXPECT_EQ(s.completed_error, 0);
  EXPECT_TRUE(b.TryAcquire("again", "h", 0).has_value());
  EXPECT_FALSE(b.TryAcquire("and-again", "h", 0).has_value());
}

TEST(FlowBudget, StuckFlowsDeadlinesAndTheFlowReport) {
  clock::Fake clk(std::chrono::system_clock::now());
  Budget b(ProxyConfig(), clk);
  auto copying = *b.TryAcquire("a", "h1", 1);
  auto waiting = *b.TryAcquire("b", "h2", 2);
  copying->SetState("copying");
  waiting->SetState("awaiting_response");
  EXPECT_EQ(waiting->FirstByteDeadline() - clk.Now().mono, std::chrono::seconds(120));
  EXPECT_EQ(waiting->Deadline() - clk.Now().mono, std::chrono::minutes(15));
  struct Case {
    std::chrono::seconds age;
    bool copying_stuck, waiting_stuck;
  };
  const std::vector<Case> cases = {{std::chrono::seconds(30), false, false},
                                   {std::chrono::seconds(31), false, true},
                                   {std::chrono::seconds(40), false, true}};
  std::chrono::seconds at{0};
  for (const Case& c : cases) {
    clk.Advance(c.age - at);
    at = c.age;
    for (const FlowInfo& f : b.ActiveFlows()) {
      SCOPED_TRACE(f.id + " at " + std::to_string(c.age.count()));
      EXPECT_EQ(f.stuck, f.id == "a" ? c.copying_stuck : c.waiting_stuck);
    }
  }
  // Past its lifetime a flow stays listed until released.
  clk.Advance(std::chrono::minutes(20));
  EXPECT_EQ(b.ActiveFlows().size(), 2u);
  waiting->Release(false);
  ASSERT_EQ(b.ActiveFlows().size(), 1u);
  EXPECT_EQ(b.ActiveFlows()[0].state, "copying");
}

TEST(FlowBudget, TunnelCloseReasonsCountTheirOwnCounterOnly) {
  Budget b(ProxyConfig());
  for (std::string_view r : {"client_closed", "client_closed", "idle_reap_alive", "idle_reap_pid_dead",
                             "idle_reap_hygiene_cap", "mid_request_timeout", "upstream_gone", ""}) {
    b.RecordTunnelClose(r);
  }
  const Snapshot s = b.GetSnapshot();
  EXPECT_EQ(s.client_closed, 2);
  EXPECT_EQ(s.reap_idle_alive, 1);
  EXPECT_EQ(s.reap_pid_dead, 1);
  EXPECT_EQ(s.reap_hygiene_cap, 1);
  EXPECT_EQ(s.reap_mid_request, 1);
  EXPECT_EQ(s.active_flows + s.rejected_overload + s.completed_success + s.completed_error, 0);
}

}  // namespace
}  // namespace tovra::flowbudget
