#include "internal/packlife/finding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::packlife {
namespace {

packwire::Finding F(std::string id, std::string disp, std::vector<std::string> on = {"tools"}, bool inherited = false,
                    std::string rule_mode = "") {
  packwire::Finding f;
  f.rule_id = std::move(id);
  f.disposition = std::move(disp);
  f.matched_on = std::move(on);
  f.inherited = inherited;
  f.rule_mode = std::move(rule_mode);
  return f;
}

TEST(PickPackFinding, ChoosesByBindingSeverityEvidenceAndId) {
  struct Case {
    std::string name;
    bool is_signed;
    bool tenant_enforce;
    std::string mode;
    std::vector<packwire::Finding> findings;
    std::string want;
    bool want_enforce;
  };
  const std::vector<Case> cases = {
      {"severity among non-binding", true, false, "shadow",
       {F("a", "flagged"), F("b", "would_ask")}, "b", false},
      {"binding ask beats non-binding block", true, false, "shadow",
       {F("a", "would_block"), F("b", "would_ask", {"tools"}, true, "enforce")}, "b", true},
      {"script-file evidence loses at equal severity", true, true, "enforce",
       {F("a", "would_block", {"script_file:pipeline"}), F("b", "would_block", {"path_prefixes"})}, "b", true},
      {"byte order of ids", true, true, "enforce", {F("r-2", "would_block"), F("r-10", "would_block")}, "r-10", true},
      {"unsigned never enforces", false, true, "enforce", {F("a", "would_block")}, "a", false},
  };
  for (const Case& c : cases) {
    packwire::EvalResult r;
    r.mode = c.mode;
    r.findings = c.findings;
    const PickedFinding got = PickPackFinding(c.is_signed, c.tenant_enforce, r);
    EXPECT_EQ(got.finding.rule_id, c.want) << c.name;
    EXPECT_EQ(got.enforce, c.want_enforce) << c.name;
  }
}

TEST(FindingBinds, InheritedEnforceAndTenantFlag) {
  packwire::EvalResult shadow;
  shadow.mode = "shadow";
  packwire::EvalResult enforce;
  enforce.mode = "enforce";
  packwire::EvalResult expired = enforce;
  expired.expired = true;
  const packwire::Finding inh = F("a", "would_block", {}, true, "enforce");
  const packwire::Finding inh_empty_mode = F("a", "would_block", {}, true, "");
  const packwire::Finding own = F("b", "would_block");
  EXPECT_TRUE(FindingBinds(true, false, shadow, inh));
  EXPECT_FALSE(FindingBinds(true, false, shadow, inh_empty_mode));
  EXPECT_FALSE(FindingBinds(true, false, enforce, own));
  EXPECT_TRUE(FindingBinds(true, true, enforce, own));
  EXPECT_FALSE(FindingBinds(true, true, expired, own));
  EXPECT_FALSE(FindingBinds(false, true, enforce, own));
  EXPECT_FALSE(FindingBinds(true, true, enforce, F("c", "flagged")));

  packwire::EvalResult r = enforce;
  r.findings = {own, F("c", "flagged", {"x"}), F("d", "would_ask", {})};
  const auto lists = HoldFindingsMatchedOn(true, true, r);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], std::vector<std::string>{"tools"});
  EXPECT_TRUE(lists[1].empty());
}

}  // namespace
}  // namespace tovra::packlife
