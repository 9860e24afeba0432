#include "internal/classify/engine.h"

#include <re2/re2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/json/writer.h"

namespace tovra::classify {
namespace {

// "tk" is validated (an id of at most five bytes), the generic rule never.
constexpr std::string_view kRules = R"(
[[rules]]
id = "tk"
regex = '''tk_[a-z0-9]{8}'''
keywords = ["tk_"]

[[rules]]
id = "generic-api-key"
regex = '''gk_[a-z0-9]{8}'''
keywords = ["gk_"]
)";

std::unique_ptr<Engine> TestEngine() {
  auto e = NewEngineWith({.secret_rules_toml = kRules});
  EXPECT_TRUE(e.has_value()) << e.error().Text();
  return std::move(*e);
}

PiiRule WholeTextRule(std::string id, std::string pattern, bool from_pack) {
  PiiRule r;
  r.id = std::move(id);
  r.klass = "pii";
  r.anchor = Anchor::kWhole;
  r.re = std::make_shared<const re2::RE2>(pattern);
  r.from_pack = from_pack;
  return r;
}

std::string Value(const char* prefix, int i) {
  std::string digits = std::to_string(10'000'000 + i);
  return prefix + digits.substr(0, 8);
}

TEST(EngineTest, ConfidenceWords) {
  std::vector<std::pair<Confidence, std::string_view>> cases = {
      {0, "very_unlikely"}, {1, "unlikely"}, {2, "possible"}, {3, "likely"},
      {4, "very_likely"},   {7, "unknown"},  {-1, "unknown"},
  };
  for (auto [c, want] : cases) EXPECT_EQ(ConfidenceString(c), want) << c;
}

TEST(EngineTest, EmptyTextAndNothingFound) {
  auto e = TestEngine();
  ScanTotal empty = e->ScanWithTotal("");
  EXPECT_TRUE(empty.findings.empty());
  EXPECT_EQ(empty.total, 0u);
  ScanOutcome plain = e->ScanCandidates("nothing to see here");
  EXPECT_TRUE(plain.findings.empty());
  EXPECT_TRUE(plain.candidates.empty());
}

TEST(EngineTest, SameValueFoldsAndDifferentValuesMerge) {
  auto e = TestEngine();
  auto f = e->Scan("tk_aaaa1111 tk_aaaa1111 tk_bbbb2222");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].rule_id, "secret:tk");
  EXPECT_EQ(f[0].count, 2);
  EXPECT_EQ(f[1].rule_id, "secret:tk");
  EXPECT_EQ(f[1].count, 1);
  auto merged = MergeFindings(f);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].count, 3);
}

TEST(EngineTest, SortedByOriginThenConfidenceThenCount) {
  auto e = TestEngine();
  std::vector<PiiRule> rules = e->PiiRules();
  rules.push_back(WholeTextRule("pack:acme", "acme-[0-9]{3}", true));
  e->SetPiiRules(rules);
  // In text order: a pack hit, a generic key (likely), a demoted token
  // (unlikely: "sample" near it), and a token twice (very likely).
  std::string text = "acme-123 gk_aaaa1111 " + std::string(310, '.') + " sample tk_cccc3333 " +
                     std::string(310, '.') + " tk_dddd4444 tk_dddd4444 tk_eeee5555";
  auto f = e->Scan(text);
  std::vector<std::tuple<std::string, std::string, int>> got;
  for (const auto& x : f) got.emplace_back(x.rule_id, x.confidence_s, x.count);
  EXPECT_THAT(got, testing::ElementsAre(std::tuple{"secret:tk", "very_likely", 2},
                                        std::tuple{"secret:tk", "very_likely", 1},
                                        std::tuple{"secret:generic-api-key", "likely", 1},
                                        std::tuple{"secret:tk", "unlikely", 1},
                                        std::tuple{"pack:acme", "possible", 1}));
  EXPECT_TRUE(f.back().from_pack);
}

TEST(EngineTest, SeventyFindingsGiveSixtyFourAndATotalOfSeventy) {
  auto e = TestEngine();
  std::vector<PiiRule> rules = e->PiiRules();
  rules.push_back(WholeTextRule("pack:acme", "acme-[0-9]{8}", true));
  e->SetPiiRules(rules);
  std::string text;
  for (int i = 0; i < 10; ++i) text += Value("acme-", i) + " ";  // pack findings first in the text
  for (int i = 0; i < 60; ++i) text += Value("tk_", i) + " ";
  ScanTotal r = e->ScanWithTotal(text);
  EXPECT_EQ(r.total, 70u);
  ASSERT_EQ(r.findings.size(), 64u);
  int pack = 0;
  for (const auto& f : r.findings) pack += f.from_pack ? 1 : 0;
  EXPECT_EQ(pack, 4);  // rule-pack findings are the first to go
  EXPECT_EQ(e->Scan(text).size(), 64u);
  // Masking works from every candidate, not only those of kept findings.
  EXPECT_EQ(e->ScanCandidates(text).candidates.size(), 70u);
}

TEST(EngineTest, LowSpecificityIsCappedAndGivesWayToValidatedHits) {
  auto e = TestEngine();
  PiiRule weak = WholeTextRule("weak", "[0-9]{4} [0-9]{4}", false);
  weak.low_specificity = true;
  weak.hotwords = std::make_shared<const re2::RE2>("(?i)\\bcontact\\b");
  PiiRule strong = WholeTextRule("strong", "[0-9]{4} [0-9]{4} [0-9]{4}", false);
  strong.validate = [](std::string_view) { return true; };
  strong.require_valid = true;
  e->SetPiiRules({weak, strong});
  // "contact" corroborates the weak hit, but low specificity caps it.
  auto capped = e->Scan("contact 1234 5678");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].rule_id, "weak");
  EXPECT_TRUE(capped[0].corroborated);
  EXPECT_EQ(capped[0].confidence_s, "possible");
  // Inside a validated specific hit the weak one is dropped.
  auto over = e->Scan("contact 1111 2222 3333");
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].rule_id, "strong");
  EXPECT_EQ(over[0].confidence_s, "likely");
}

TEST(EngineTest, MergeFindings) {
  Finding possible{"r", "pii", kPossible, "possible", false, false, 1, false};
  Finding likely{"r", "pii", kLikely, "likely", true, false, 2, false};
  Finding other{"q", "auth", kVeryLikely, "very_likely", false, true, 5, false};
  Finding lower{"r", "financial", kUnlikely, "unlikely", false, true, 4, false};
  auto m = MergeFindings({possible, other, likely, lower});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].rule_id, "r");
  EXPECT_EQ(m[0].klass, "pii");  // class plays no part; the first one's stays
  EXPECT_EQ(m[0].count, 7);
  EXPECT_EQ(m[0].confidence_s, "likely");
  EXPECT_TRUE(m[0].validated);
  EXPECT_TRUE(m[0].corroborated);
  EXPECT_EQ(m[1], other);
  EXPECT_THAT(MergeFindings({possible}), testing::ElementsAre(possible));
  EXPECT_TRUE(MergeFindings({}).empty());
}

TEST(EngineTest, IsSecretAndJSON) {
  Finding f{"secret:github-pat", "auth", kVeryLikely, "very_likely", true, true, 2, false};
  EXPECT_TRUE(f.IsSecret());
  EXPECT_TRUE((Finding{"pack:acme", "auth"}).IsSecret());
  EXPECT_FALSE((Finding{"email", "pii"}).IsSecret());
  json::Writer w;
  WriteFindingJSON(w, f);
  auto text = w.Finish();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"rule_id":"secret:github-pat","class":"auth","confidence":"very_likely","validated":true,)"
            R"("corroborated":true,"count":2})");
}

TEST(EngineTest, DefaultEngineBuildsAndKeysAreKeyedDigests) {
  auto e = NewEngine();
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  auto other = NewEngine();
  ASSERT_TRUE(other.has_value());
  std::string k = (*e)->SecretKey("rule", "value");
  EXPECT_EQ(k.size(), 5u + 32);
  EXPECT_EQ(k.find("value"), std::string::npos);
  EXPECT_EQ(k, (*e)->SecretKey("rule", "value"));
  EXPECT_NE(k, (*other)->SecretKey("rule", "value"));
  EXPECT_EQ((*e)->PiiRules().size(), BuiltinPiiRules().size());
}

TEST(EngineTest, BadRuleSetIsNewEnginesError) {
  auto e = NewEngineWith({.secret_rules_toml = "[[rules]]\nid = \"x\"\nregex = '''(unclosed'''\n"});
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().Text(), testing::HasSubstr("rule x: regex does not compile"));
}

}  // namespace
}  // namespace tovra::classify
