#include "platform/packages/taxonomy/navigator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/packages/taxonomy/index.h"

namespace tovra::taxonomy {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const LayerTech* Cell(const Layer& l, std::string_view tech, std::string_view tactic) {
  for (const auto& t : l.techniques) {
    if (t.technique_id == tech && t.tactic == tactic) return &t;
  }
  return nullptr;
}

TEST(NavigatorLayer, HasOneCellPerCataloguedTechniqueAndTactic) {
  auto attack = NavigatorLayer("MITRE-ATT&CK", {});
  auto atlas = NavigatorLayer("MITRE-ATLAS", {});
  ASSERT_TRUE(attack && atlas);
  EXPECT_EQ(attack->techniques.size(), 36U);
  EXPECT_EQ(atlas->techniques.size(), 26U);
  const LayerTech* exec = Cell(*atlas, "AML.T0053", "execution");
  ASSERT_NE(exec, nullptr);
  ASSERT_NE(Cell(*atlas, "AML.T0053", "privilege-escalation"), nullptr);
  EXPECT_EQ(exec->metadata.size(), 12U);
  EXPECT_EQ(exec->links.size(), 1U);
  EXPECT_EQ(exec->links[0].label, "AI Agent Tool Invocation");
  // "." sorts before "|": the sub-technique's cell comes first.
  std::vector<std::string> stealth;
  for (const auto& t : attack->techniques) {
    if (t.technique_id.starts_with("T1070")) stealth.push_back(t.technique_id + "|" + t.tactic);
  }
  EXPECT_EQ(stealth, (std::vector<std::string>{"T1070.004|stealth", "T1070|stealth"}));
  // An unindexed technique gets no link.
  const LayerTech* unreleased = Cell(*attack, "T1685", "defense-impairment");
  ASSERT_NE(unreleased, nullptr);
  EXPECT_TRUE(unreleased->links.empty());
  EXPECT_EQ(attack->name, "Tovra detector coverage — MITRE ATT&CK 18.1");
  EXPECT_EQ(attack->versions.attack, "18.1");
  EXPECT_EQ(attack->domain, "enterprise-attack");
  EXPECT_EQ(atlas->domain, "atlas-atlas");
}

TEST(NavigatorLayer, AnEmptyEnabledListScoresNothing) {
  auto l = NavigatorLayer("MITRE-ATT&CK", {});
  ASSERT_TRUE(l);
  for (const auto& t : l->techniques) {
    EXPECT_EQ(t.score, 0);
    EXPECT_FALSE(t.enabled);
  }
  EXPECT_EQ(l->gradient.max_value, 1);
  EXPECT_EQ(l->legend_items[1].label, "1 enabled detectors");
  EXPECT_THAT(l->description, HasSubstr("(0 enabled detector ids supplied)"));
  auto text = EncodeLayer(*l);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, Not(HasSubstr("\"score\"")));
}

TEST(NavigatorLayer, ScoresEnabledIdsExactlyAsPassed) {
  auto l = NavigatorLayer("MITRE-ATT&CK",
                          {"destructive-command.rm-rf", "declared_path_deleted", "declared_path_deleted", "unknown"});
  ASSERT_TRUE(l);
  const LayerTech* t = Cell(*l, "T1485", "impact");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->score, 1);
  EXPECT_TRUE(t->enabled);
  EXPECT_EQ(t->comment, "Tovra detectors: declared_path_deleted, destructive-command");
  ASSERT_EQ(t->metadata.size(), 2U);
  EXPECT_EQ(t->metadata[0].value, "enabled");
  EXPECT_EQ(t->metadata[1].name, "destructive-command");
  EXPECT_EQ(t->metadata[1].value, "disabled");
  EXPECT_THAT(l->description, HasSubstr("(4 enabled detector ids supplied)"));
  EXPECT_EQ(l->gradient.max_value, 1);
}

TEST(NavigatorLayer, OnlyTheAtlasLayerCarriesTheCustomDataAndWarning) {
  auto attack = NavigatorLayer("MITRE-ATT&CK", {"divergence"});
  auto atlas = NavigatorLayer("MITRE-ATLAS", {"divergence"});
  ASSERT_TRUE(attack && atlas);
  EXPECT_EQ(attack->custom_data_url, "");
  EXPECT_THAT(attack->description, Not(HasSubstr("\u26a0")));
  EXPECT_THAT(atlas->custom_data_url, EndsWith("/stix-atlas-attack-enterprise.json"));
  EXPECT_THAT(atlas->description,
              EndsWith(". \u26a0\ufe0f domain atlas-atlas requires the ATLAS Navigator fork or loading customDataURL "
                       "as a custom collection; the stock ATT&CK Navigator will reject it."));
  auto a_text = EncodeLayer(*attack);
  auto l_text = EncodeLayer(*atlas);
  ASSERT_TRUE(a_text && l_text);
  EXPECT_THAT(*a_text, Not(HasSubstr("customDataURL")));
  EXPECT_THAT(*l_text, HasSubstr("\n  \"customDataURL\": \"https://"));
  EXPECT_THAT(*l_text, HasSubstr("ATT\\u0026CK Navigator"));
  EXPECT_THAT(*l_text, EndsWith("\"hideDisabled\": false\n}\n"));
  EXPECT_THAT(*l_text, HasSubstr("\"score\": 1,"));
}

TEST(NavigatorLayer, RefusesOtherFrameworksAndAnIndexLoadError) {
  auto soc2 = NavigatorLayer("SOC2", {});
  ASSERT_FALSE(soc2);
  EXPECT_EQ(soc2.error().Text(), "taxonomy: no Navigator domain for framework \"SOC2\"");
  IndexLoad broken;
  broken.err = Error("taxonomy: parse data/atlas.json: boom");
  broken.table = Indices().table;  // a file decoded before the failure does not count
  ScopedIndicesForTest scoped(&broken);
  for (const char* fw : {"MITRE-ATT&CK", "MITRE-ATLAS"}) {
    auto l = NavigatorLayer(fw, {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "taxonomy: parse data/atlas.json: boom");
  }
}

}  // namespace
}  // namespace tovra::taxonomy
