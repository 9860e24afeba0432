#include "platform/packages/taxonomy/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/packages/taxonomy/index.h"

namespace tovra::taxonomy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Family, CutsAtTheFirstSeparatorPastTheFirstCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.b:c#d", "a"}, {":x.y", ":x"}, {".a.b", ".a.b"}, {"abc", "abc"}, {"", ""},
      {"secret-exfiltration#2", "secret-exfiltration"}, {"destructive-command.rm-rf", "destructive-command"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Family(in), want) << in;
}

std::string Row(const Resolved& r) { return r.framework + " " + r.id; }

TEST(For, ResolvesSelfApprovalInFrameworkTacticIdOrder) {
  const auto list = For("self_approval");
  std::vector<std::string> rows;
  for (const auto& r : list) rows.push_back(Row(r));
  EXPECT_EQ(rows, (std::vector<std::string>{"EU-AI-Act Art.14", "ISO-42001 A.9.4", "MITRE-ATLAS AML.T0053",
                                            "NIST-AI-RMF GOVERN-3.2", "NIST-AI-RMF MANAGE-2.4", "OWASP-ASI ASI03",
                                            "OWASP-ASI ASI09", "OWASP-ASI ASI10", "OWASP-LLM LLM06", "SOC2 CC7.2"}));
  const Resolved& t = list[2];
  EXPECT_EQ(t.tactic, "execution");
  EXPECT_EQ(t.tactic_id, "AML.TA0005");
  EXPECT_EQ(t.name, "AI Agent Tool Invocation");
  EXPECT_EQ(t.url, "https://atlas.mitre.org/techniques/AML.T0053");
  EXPECT_EQ(t.version, "2026.08");
  EXPECT_EQ(list[0].name, "Human oversight");
  EXPECT_EQ(list[0].url, "");
}

TEST(For, OrdersAtlasBeforeAttackAndAttackByTacticFirst) {
  const auto list = For("credential_read");
  std::vector<std::string> mitre, attack;
  for (const auto& r : list) {
    if (r.framework.starts_with("MITRE-") && (mitre.empty() || mitre.back() != r.framework)) mitre.push_back(r.framework);
    if (r.framework == "MITRE-ATT&CK") attack.push_back(r.tactic + " " + r.id);
  }
  EXPECT_EQ(mitre, (std::vector<std::string>{"MITRE-ATLAS", "MITRE-ATT&CK"}));
  // T1005 under "collection" precedes the credential-access techniques.
  EXPECT_EQ(attack, (std::vector<std::string>{"collection T1005", "credential-access T1552.001",
                                              "credential-access T1552.004", "credential-access T1555.001"}));
  EXPECT_TRUE(For("no-such-rule.x").empty());
}

TEST(For, AnUnindexedTechniqueOrTacticResolvesWithoutNamePageOrTacticId) {
  for (const auto& r : For("audit-trail-tampering")) {
    if (r.id == "T1685.006") {
      EXPECT_EQ(r.name, "");
      EXPECT_EQ(r.url, "");
      EXPECT_EQ(r.tactic_id, "");
      EXPECT_EQ(r.tactic, "defense-impairment");
    }
    if (r.id == "T1070") {  // indexed, under a tactic the index lacks
      EXPECT_EQ(r.name, "Indicator Removal");
      EXPECT_EQ(r.tactic_id, "");
    }
  }
}

constexpr std::string_view kDosLabel =
    R"([{"fw":"MITRE-ATLAS","v":"2026.08","id":"AML.T0029","n":"Denial of AI Service",)"
    R"("url":"https://atlas.mitre.org/techniques/AML.T0029","ta":"AML.TA0011","tactic":"impact","g":"P"},)"
    R"({"fw":"MITRE-ATLAS","v":"2026.08","id":"AML.T0034","n":"Cost Harvesting",)"
    R"("url":"https://atlas.mitre.org/techniques/AML.T0034","ta":"AML.TA0011","tactic":"impact","g":"P"},)"
    R"({"fw":"MITRE-ATT\u0026CK","v":"19.2","id":"T1499","n":"Endpoint Denial of Service",)"
    R"("url":"https://attack.mitre.org/techniques/T1499","ta":"TA0040","tactic":"impact","g":"P"},)"
    R"({"fw":"OWASP-LLM","v":"2025","id":"LLM10","n":"Unbounded Consumption","g":"S"},)"
    R"({"fw":"SOC2","v":"2017","id":"A1.1","n":"Capacity management","g":"S"}])";

class LabelValueTest : public ::testing::Test {
 protected:
  // An empty label cache at both ends, over the real indexes.
  ScopedIndicesForTest fresh_{&Indices()};
};

TEST_F(LabelValueTest, IsTheCompactHtmlSafeListCachedOncePerFamily) {
  std::string text;
  ASSERT_TRUE(LabelValue("dos-resource-exhaustion", &text));
  EXPECT_EQ(text, kDosLabel);
  EXPECT_EQ(LabelCacheSize(), 1U);

  std::string family, suffixed, rule_key;
  ASSERT_TRUE(LabelValue("destructive-command", &family));
  ASSERT_TRUE(LabelValue("destructive-command.rm-rf", &suffixed));
  EXPECT_EQ(suffixed, family);
  EXPECT_EQ(LabelCacheSize(), 2U);
  ASSERT_TRUE(LabelValue("secret-exfiltration#2", &rule_key));
  std::string direct;
  ASSERT_TRUE(LabelValue("secret-exfiltration", &direct));
  EXPECT_EQ(rule_key, direct);
  EXPECT_EQ(LabelCacheSize(), 3U);
  EXPECT_THAT(family, HasSubstr(R"("fw":"MITRE-ATT\u0026CK")"));
  EXPECT_THAT(family, Not(HasSubstr("&")));
}

TEST_F(LabelValueTest, AnUncataloguedIdHasNoLabelAndLeavesTheCacheAlone) {
  for (const char* id : {"no-such-rule", "x.destructive-command", "Divergence", ""}) {
    std::string text = "stale";
    EXPECT_FALSE(LabelValue(id, &text)) << id;
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(LabelCacheSize(), 0U);
}

TEST(LabelValueWithoutIndices, ThreatsKeepFrameworkVersionIdTacticAndGradeOnly) {
  IndexLoad broken;
  broken.err = Error("taxonomy: parse data/atlas.json: unexpected end of JSON input");
  ScopedIndicesForTest no_indices(&broken);
  std::string text;
  ASSERT_TRUE(LabelValue("dos-resource-exhaustion", &text));
  EXPECT_THAT(text, HasSubstr(R"({"fw":"MITRE-ATT\u0026CK","v":"19.2","id":"T1499","n":"","tactic":"impact","g":"P"})"));
  EXPECT_THAT(text, Not(HasSubstr("\"url\"")));
  EXPECT_THAT(text, Not(HasSubstr("\"ta\"")));
  EXPECT_THAT(text, HasSubstr(R"({"fw":"SOC2","v":"2017","id":"A1.1","n":"Capacity management","g":"S"})"));
}

}  // namespace
}  // namespace tovra::taxonomy
