#include "internal/approval/harnesscaps/caps.h"

#include <gtest/gtest.h>

namespace tovra::approval::harnesscaps {
namespace {

TEST(HoldBudget, EmbeddedTable) {
  auto t = Load();
  ASSERT_TRUE(t) << t.error().Text();
  struct Case {
    std::string harness, version;
    int64_t requested, want;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"claude-code", "2.1.282", 29, 0, "hold_budget_seconds 29 outside 30\u20133600"},
      {"claude-code", "2.1.282", 3601, 0, "hold_budget_seconds 3601 outside 30\u20133600"},
      {"claude-code", "2.1.282", 30, 15, ""},
      {"claude-code", "2.1.282", 600, 585, ""},
      {"claude-code", "2.1.282", 900, 885, ""},
      {"claude-code", "2.1.282", 3600, 885, ""},
      {"claude-code", "2.1.283", 600, 0, "remote approval unavailable for this harness"},
      {"claude-code", "", 600, 0, "remote approval unavailable for this harness"},
      {"codex", "2.1.282", 600, 0, "remote approval unavailable for this harness"},
  };
  for (const Case& c : cases) {
    Budget b = HoldBudget(*t, c.harness, c.version, c.requested);
    EXPECT_EQ(b.seconds, c.want) << c.version << " " << c.requested;
    EXPECT_EQ(b.refusal, c.refusal) << c.version << " " << c.requested;
  }
}

TEST(HoldBudget, TableRules) {
  auto t = Parse(R"({"schema":"tovra-hook-timeout-caps-v1","entries":[
    {"harness":"h","version":"1","max_honoured_timeout_seconds":900,"measured":false},
    {"harness":"h","version":"1","max_honoured_timeout_seconds":900,"measured":true},
    {"harness":"s","version":"1","max_honoured_timeout_seconds":20,"measured":true}]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(HoldBudget(*t, "h", "1", 600).refusal, "remote approval unavailable for this harness");
  EXPECT_EQ(HoldBudget(*t, "s", "1", 60).refusal, "hold window 5 s below the 15 s floor");
  auto other = Parse(R"({"schema":"v2","entries":[]})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "harnesscaps: schema \"v2\"");
}

}  // namespace
}  // namespace tovra::approval::harnesscaps
