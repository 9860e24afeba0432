#include "internal/cloud/policy_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cloud/policy_text.h"

namespace tovra::cloud {
namespace {

TEST(GlobMatch, Patterns) {
  struct Case {
    std::string pattern;
    std::string value;
    bool want;
  };
  const std::vector<Case> cases{
      {"", "", true},
      {"", "Bash", true},
      {"*", "", true},
      {"*", "anything", true},
      {"BASH", "bash", true},
      {"bash", "Bash", true},
      {"bash", "bash2", false},
      {"mcp__*", "mcp__github__push", true},
      {"mcp__*", "xmcp__", false},
      {"*_file", "write_file", true},
      {"*_file", "write_files", false},
      {"*git*", "mcp__GitHub__push", true},
      {"*git*", "gi", false},
      {"a*b", "a*b", true},
      {"a*b", "axb", false},
      {"**", "*x", true},
      {"**", "x", false},
      {"***", "**", true},
      {"***", "x", false},
      {"***", "a*b", true},
      {"Écrire", "écrire", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.value), c.want) << c.pattern << " / " << c.value;
    EXPECT_EQ(GlobMatchLowered(c.pattern, LowerText(c.value)), c.want) << c.pattern << " / " << c.value;
  }
}

TEST(Conditions, SubstringsOfLoweredArguments) {
  struct Case {
    std::vector<std::string> conditions;
    std::string arguments;
    bool want;
  };
  const std::vector<Case> cases{
      {{"rm -rf"}, R"({"command":"sudo RM -RF /"})", true},
      {{"RM -RF"}, R"({"command":"rm -rf /"})", true},
      {{"curl"}, "", false},
      {{""}, "", false},
      {{""}, "x", true},
      {{"*"}, "anything", false},
      {{"***"}, "***", false},
      {{"*.env*"}, R"({"path":"/app/.ENV"})", true},
      {{"r*m"}, "rm", true},
      {{"nope", "push"}, "git push", true},
      {{"a && b"}, R"({"command":"a && b"})", true},
      {{"<script>"}, R"({"html":"\u003cscript\u003e"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesAnyConditionLowered(c.conditions, LowerText(c.arguments)), c.want) << c.arguments;
  }
}

TEST(PolicyBounds, Limits) {
  std::vector<CloudPolicy> ok(3);
  EXPECT_TRUE(CheckPolicyBounds(ok));

  std::vector<CloudPolicy> many(kMaxPolicies + 1);
  auto st = CheckPolicyBounds(many);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "4097 policies exceed the limit of 4096");

  std::vector<CloudPolicy> rules(2);
  rules[0].rules.resize(kMaxRulesTotal / 2);
  rules[1].rules.resize(kMaxRulesTotal / 2 + 1);
  st = CheckPolicyBounds(rules);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "65537 rules exceed the limit of 65536");

  std::vector<CloudPolicy> conditions(1);
  conditions[0].id = "p1";
  conditions[0].rules.resize(1);
  conditions[0].rules[0].conditions.resize(kMaxConditionsPerRule + 1);
  st = CheckPolicyBounds(conditions);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "a rule of policy p1 has 257 conditions, more than the limit of 256");

  std::vector<CloudPolicy> paths(1);
  paths[0].sensitive_paths.resize(kMaxSensitivePathsTotal + 1);
  EXPECT_FALSE(CheckPolicyBounds(paths));
}

}  // namespace
}  // namespace tovra::cloud
