#include "internal/hookcoverage/agent_coverage.h"

#include <gtest/gtest.h>

namespace tovra::hookcoverage {
namespace {

using namespace std::chrono_literals;

TEST(AgentCoverage, ThisPlatformsBlockByteForByte) {
  AgentCoverageInputs in;
  in.daemon_version = "v1.2.3";
  AgentCoverage c = DeriveAgentCoverage(in);
  EXPECT_EQ(MarshalAgentCoverage(c),
            R"({"exec_warden":"unsupported","exec_warden_reason":"ExecWarden is a macOS EndpointSecurity client; it )"
            R"(is not available on this platform","extension_acked":false,"extension_ack_fresh":false,)"
            R"("extension_capabilities_declared":false,"extension_capabilities":[],"network_lane":"absent",)"
            R"("network_lane_reason":"no network policy lane in this build","words_rules":{"pack_wire":6,)"
            R"("min_pack_wire":3,"state":"served","inactive_daemons":0,"note":"command_words/tool_types rules are )"
            R"(served to this daemon; they enforce on the hook lane only"},"daemon_version":"v1.2.3",)"
            R"("adopted_trees":0,"kernel_covered_trees":0,"ui_acting_trees":0})");
  in.pack_wire = 2;
  EXPECT_EQ(DeriveAgentCoverage(in).words_rules.state, "inactive");
  EXPECT_EQ(DeriveAgentCoverage(in).words_rules.inactive_daemons, 1);
}

TEST(AgentCoverage, ExecWardenTableOnAPlatformThatHasIt) {
  struct Case {
    bool acked, fresh;
    std::string word;
    std::optional<std::vector<std::string>> caps;
    bool auth;
    std::string state;
  };
  const std::vector<std::string> exec = {"exec"};
  for (const Case& c : std::vector<Case>{{false, false, "", std::nullopt, false, "absent"},
                                         {true, false, "", std::nullopt, false, "absent"},
                                         {true, true, "", std::nullopt, true, "extension_capability_missing"},
                                         {true, true, "", exec, true, "absent"},
                                         {true, true, "enforce", std::nullopt, false, "extension_capability_missing"},
                                         {true, true, "disarmed", std::nullopt, false, "disarmed"},
                                         {true, true, "shadow", exec, false, "shadow_notify"},
                                         {true, true, "degraded", exec, false, "degraded"},
                                         {true, true, "enforce", exec, false, "enforce"},
                                         {true, true, "Enforce", exec, false, "absent"}}) {
    AgentCoverageInputs in;
    in.goos = "darwin";
    in.acked = c.acked;
    in.fresh = c.fresh;
    in.exec_warden = c.word;
    in.capabilities = c.caps;
    in.exec_warden_auth = c.auth;
    EXPECT_EQ(DeriveExecWarden(in).first, c.state) << c.word;
  }
  AgentCoverageInputs odd;
  odd.goos = "darwin";
  odd.acked = odd.fresh = true;
  odd.exec_warden = "Enforce";
  EXPECT_EQ(DeriveExecWarden(odd).second, "the extension reported an unknown exec_warden word \"Enforce\"");
}

TEST(AgentCoverage, TreesAndDetectedPlatforms) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  AgentCoverage enforce;
  enforce.exec_warden = "enforce";
  EXPECT_EQ(TreeCoverage(now - 23h, now, enforce), "kernel-covered (behavioural, confused-agent)");
  EXPECT_EQ(TreeCoverage(now - 25h, now, enforce), "not kernel-covered: exec_warden enforce, network_lane absent");
  AgentCoverage block = DeriveAgentCoverage({});
  std::vector<AgentTree> trees(2);
  trees[0].adopted_at = "2027-01-15T07:00:00Z";
  trees[0].ui_access = {"accessibility"};
  trees[0].label_source = "signature";
  trees[0].label_platform = "claude-code";
  trees[1].adopted_at = "garbage";
  trees[1].label_source = "signature";
  trees[1].model_host = "api.example.test";
  trees[1].root_exe = "/usr/bin/agent";
  FinishTreeCoverage(trees, block, now);
  EXPECT_EQ(block.adopted_trees, 2);
  EXPECT_EQ(block.kernel_covered_trees, 0);
  EXPECT_EQ(block.ui_acting_trees, 1);
  EXPECT_EQ(trees[0].coverage, "not kernel-covered: exec_warden unsupported, network_lane absent");
  trees[1].root_exe.clear();
  trees[1].root_pid = 42;
  EXPECT_EQ(BehaviouralDetected(trees),
            (std::vector<std::string>{"claude-code", "unidentified (via api.example.test, pid 42)"}));
  EXPECT_EQ(DetectedPlatforms(std::vector<std::string>{"codex", "claude-code"},
                              std::vector<LiveSession>{{"cursor", "ended"}, {"claude-code", "active"}, {"", "active"}},
                              {"gemini-cli"}, {"claude-code"}),
            (std::vector<std::string>{"claude-code", "codex", "gemini-cli"}));
  EXPECT_EQ(DetectedPlatforms(std::nullopt, std::vector<LiveSession>{{"cursor", "ended"}}, {}, {}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace tovra::hookcoverage
