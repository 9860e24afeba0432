#include "platform/packages/taxonomy/coverage/coverage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::coverage {
namespace {

const ControlCoverage* Row(const std::vector<FrameworkCoverage>& list, std::string_view fw, std::string_view id) {
  for (const auto& f : list) {
    if (f.framework != fw) continue;
    for (const auto& c : f.controls) {
      if (c.control.id == id) return &c;
    }
  }
  return nullptr;
}

TEST(Coverage, HasFourteenFrameworksAndTheirRowsInByteOrder) {
  const auto list = ComputeCoverageInMode({}, "shadow");
  std::vector<std::pair<std::string, std::int64_t>> totals;
  std::int64_t rows = 0;
  for (const auto& f : list) {
    totals.emplace_back(f.framework, f.total);
    rows += f.total;
    EXPECT_EQ(f.covered, 0);
    EXPECT_EQ(f.prevented, 0);
    EXPECT_EQ(f.detected, 0);
    for (std::size_t i = 1; i < f.controls.size(); ++i) EXPECT_LT(f.controls[i - 1].control.id, f.controls[i].control.id);
    for (const auto& c : f.controls) {
      EXPECT_FALSE(c.covered);
      EXPECT_TRUE(c.by_rules.empty());
      EXPECT_EQ(c.relation, "");
    }
  }
  EXPECT_EQ(totals, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"CSA-CCM", 12}, {"EU-AI-Act", 3}, {"ISO-42001", 3}, {"MITRE-ATLAS", 24},
                        {"MITRE-ATT&CK", 36}, {"NCA-CCC", 1}, {"NCA-DCC", 1}, {"NCA-ECC", 2},
                        {"NIST-800-53", 8}, {"NIST-AI-RMF", 13}, {"OWASP-ASI", 8}, {"OWASP-LLM", 6},
                        {"SAMA-CSF", 2}, {"SOC2", 10}}));
  EXPECT_EQ(rows, 129);
  EXPECT_EQ(list[4].version, "19.2");
  const ControlCoverage* t = Row(list, "MITRE-ATT&CK", "T1552.001");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->control.title, "Credentials In Files");
  EXPECT_EQ(t->control.version, "19.2");
}

TEST(Coverage, OnlyTheExactModeEnforcePrevents) {
  const std::pair<const char*, const char*> cases[] = {
      {"enforce", "prevents"}, {"shadow", "detects"}, {"Enforce", "detects"}, {"", "detects"}};
  for (const auto& [mode, relation] : cases) {
    for (const auto& f : ComputeCoverageInMode({"divergence"}, mode)) {
      for (const auto& c : f.controls) {
        if (c.covered) {
          EXPECT_EQ(c.relation, relation) << mode;
        }
      }
      if (std::string_view(relation) == "prevents") {
        EXPECT_EQ(f.prevented, f.covered);
        EXPECT_EQ(f.detected, 0);
      } else {
        EXPECT_EQ(f.detected, f.covered);
        EXPECT_EQ(f.prevented, 0);
      }
    }
  }
}

TEST(Coverage, RulesCoverByFamilyAndARowCountsOnce) {
  const auto list = ComputeCoverageInMode({"destructive-command.rm-rf", "divergence", "nothing-here"}, "enforce");
  const ControlCoverage* t1485 = Row(list, "MITRE-ATT&CK", "T1485");
  ASSERT_NE(t1485, nullptr);
  EXPECT_EQ(t1485->by_rules, (std::vector<std::string>{"destructive-command"}));
  const ControlCoverage* cc72 = Row(list, "SOC2", "CC7.2");
  ASSERT_NE(cc72, nullptr);
  EXPECT_EQ(cc72->by_rules, (std::vector<std::string>{"destructive-command", "divergence"}));
  std::int64_t soc2_covered = 0;
  for (const auto& f : list) {
    if (f.framework == "SOC2") soc2_covered = f.covered;
  }
  // CC6.1 CC7.2 (destructive-command) and CC7.2 CC7.3 (divergence): CC7.2 once.
  EXPECT_EQ(soc2_covered, 3);
  const auto one = ComputeCoverageInMode({"divergence"}, "enforce");
  EXPECT_EQ(Row(one, "SOC2", "CC7.2")->by_rules, (std::vector<std::string>{"divergence"}));
  EXPECT_TRUE(Row(one, "SOC2", "CC7.2")->covered);
  // AML.T0053 maps under two tactics and is one row.
  int rows = 0;
  for (const auto& f : one) {
    for (const auto& c : f.controls) rows += c.control.id == "AML.T0053";
  }
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(NormalizeRuleID("a.b:c#d"), "a");
}

TEST(Coverage, EncodesIndentedAndHtmlSafe) {
  auto text = EncodeCoverage(ComputeCoverageInMode({"dos-resource-exhaustion"}, "enforce"));
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::HasSubstr("\n    \"framework\": \"MITRE-ATT\\u0026CK\",\n    \"version\": \"19.2\""));
  EXPECT_THAT(*text, ::testing::HasSubstr("\"by_rules\": [\n"));
  EXPECT_THAT(*text, ::testing::HasSubstr("\"relation\": \"prevents\""));
}

}  // namespace
}  // namespace tovra::coverage
