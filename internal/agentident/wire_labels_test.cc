#include "internal/agentident/wire_labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::agentident {
namespace {

Adoption Of(std::string tier, std::string source, std::string platform, std::string exe) {
  Adoption a;
  a.Tier = std::move(tier);
  a.Label.Source = std::move(source);
  a.Label.Platform = std::move(platform);
  a.Root.Exe = std::move(exe);
  return a;
}

TEST(WireLabelsTest, LabelsOfAdoptions) {
  const PlatformTest known = [](std::string_view w) { return w == "claude-code" || w == "codex"; };
  struct Case {
    Adoption a;
    PlatformTest test;
    std::string source, platform_source, ref, event_platform;
  };
  const std::vector<Case> cases = {
      {Of("hooked", "signature", "claude-code", "/usr/bin/claude"), known, "hook", "code_signature", "claude-code",
       "claude-code"},
      {Of("labelled", "signature", "claude-code", "/usr/bin/claude"), known, "signature", "code_signature",
       "claude-code", "claude-code"},
      {Of("unlabelled", "path", "codex", "/opt/codex"), known, "model_egress", "model_egress", "codex", "codex"},
      // An unknown platform word, or no test at all, names the root instead.
      {Of("unlabelled", "path", "mystery", "/opt/bin/my agent"), known, "model_egress", "model_egress",
       "shadow:my_agent", "unknown"},
      {Of("labelled", "signature", "claude-code", "/usr/bin/claude"), nullptr, "signature", "code_signature",
       "shadow:claude", "unknown"},
      {Of("unlabelled", "", "", ""), known, "model_egress", "model_egress", "shadow:unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdentificationSource(c.a), c.source) << c.a.Root.Exe;
    EXPECT_EQ(PlatformSource(c.a), c.platform_source) << c.a.Root.Exe;
    EXPECT_EQ(AgentRef(c.test, c.a), c.ref) << c.a.Root.Exe;
    EXPECT_EQ(EventPlatform(c.a, c.test), c.event_platform) << c.a.Root.Exe;
  }
}

TEST(WireLabelsTest, TheClosedGateSendsNothing) {
  const PlatformTest known = [](std::string_view w) { return w == "claude-code"; };
  const Adoption a = Of("hooked", "signature", "claude-code", "/usr/bin/claude");
  EXPECT_FALSE(kWireGateOpen);
  EXPECT_TRUE(WireLabels(known, a).empty());
  EXPECT_THAT(WireLabels(known, a, /*gate_open=*/true),
              ::testing::ElementsAre(::testing::Pair("agent_ref", "claude-code"),
                                     ::testing::Pair("agent_tier", "hooked"),
                                     ::testing::Pair("identification_source", "hook"),
                                     ::testing::Pair("platform_source", "code_signature")));
}

}  // namespace
}  // namespace tovra::agentident
