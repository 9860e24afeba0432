#include "hooks/shared/manifest/envelope_names.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tovra::manifest {
namespace {

TEST(EnvelopeNames, ParsePhaseTakesOnlyTheExactWords) {
  EXPECT_EQ(ParsePhase("pre"), Phase::kPre);
  EXPECT_EQ(ParsePhase("post"), Phase::kPost);
  for (const char* other : {"", "Pre", "POST", " pre", "pre ", "during"}) {
    EXPECT_EQ(ParsePhase(other), Phase::kNone) << other;
  }
  EXPECT_EQ(PhaseString(Phase::kPre), "pre");
  EXPECT_EQ(PhaseString(Phase::kPost), "post");
  EXPECT_EQ(PhaseString(Phase::kNone), "");
  EXPECT_EQ(PhaseString(static_cast<Phase>(7)), "");
}

TEST(EnvelopeNames, AcceptedByDaemon) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"Bash", true},
      {"agent", true},
      {"MCP:server:tool", true},
      {"cursor:Tab:Read", true},
      {"agents:x", true},
      {"agent:UserPrompt", true},
      {"agent:Thought", true},
      {"agent:Response", true},
      {"agent:Lifecycle", true},
      {"agent:Lifecycle:SessionStart", true},
      {"agent:Lifecycle:sessionstart", false},
      {"agent:Lifecycle:", false},
      {"agent:Lifecycle:NoSuchName", false},
      {"agent:Prompt", false},
      {"agent:", false},
      {"tool:Bash", false},
      {"tool:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptedByDaemon(c.name), c.accepted) << c.name;
}

TEST(EnvelopeNames, LifecycleTableHoldsEightyFourDistinctNames) {
  const auto names = LifecycleNames();
  ASSERT_EQ(names.size(), 84u);
  EXPECT_EQ(names.front(), "BeforeModel");
  EXPECT_EQ(names.back(), "waiting_for_user");
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 84u);
  for (std::string_view n : names) {
    EXPECT_TRUE(AcceptedByDaemon("agent:Lifecycle:" + std::string(n))) << n;
  }
}

}  // namespace
}  // namespace tovra::manifest
