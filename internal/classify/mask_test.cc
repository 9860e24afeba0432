#include "internal/classify/mask.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/classify/engine.h"

namespace tovra::classify {
namespace {

Candidate Secret(std::string rule, std::vector<Range> spans) {
  Candidate c;
  c.rule = std::move(rule);
  c.klass = "auth";
  c.mask_spans = std::move(spans);
  c.mask_known = true;
  if (!c.mask_spans.empty()) {
    c.start = c.mask_spans.front().start;
    c.end = c.mask_spans.back().end;
    c.span_known = true;
  }
  return c;
}

Candidate Unplaced(std::string rule) {
  Candidate c;
  c.rule = std::move(rule);
  c.klass = "auth";
  return c;
}

Candidate Personal(std::string rule, Range r) {
  Candidate c;
  c.rule = std::move(rule);
  c.klass = "pii";
  c.start = r.start;
  c.end = r.end;
  c.span_known = true;
  c.mask_spans = {r};
  c.mask_known = true;
  return c;
}

TEST(MaskCandidates, Table) {
  const std::string twelve = "ABCDEFGHIJKL";
  const std::string eleven = "ABCDEFGHIJK";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Candidate> cands;
    std::string want;
    int replacements;
    int unlocatable;
  };
  const std::vector<Case> cases = {
      {"no candidates", "nothing here", {}, "nothing here", 0, 0},
      {"personal data is left in place",
       "mail a@b.io",
       {Personal("email", {5, 11})},
       "mail a@b.io",
       0,
       0},
      {"one secret", "key=SECRET1 end", {Secret("secret:x", {{4, 11}})}, "key=[tovra:masked:secret:x] end", 1, 0},
      {"a pack rule of class auth", "k SECRET1", {[] {
         Candidate c = Personal("pack:acme", {2, 9});
         c.klass = "auth";
         return c;
       }()},
       "k [tovra:masked:pack:acme]",
       1,
       0},
      {"a secret: rule of another class", "k SECRET1", {[] {
         Candidate c = Personal("secret:odd", {2, 9});
         return c;
       }()},
       "k [tovra:masked:secret:odd]",
       1,
       0},
      {"overlapping ranges take the rule that starts first",
       "0123456789abcdef",
       {Secret("secret:b", {{5, 12}}), Secret("secret:a", {{2, 8}})},
       "01[tovra:masked:secret:a]cdef",
       1,
       0},
      {"same start takes the longer range",
       "0123456789abcdef",
       {Secret("secret:short", {{2, 8}}), Secret("secret:long", {{2, 10}})},
       "01[tovra:masked:secret:long]abcdef",
       1,
       0},
      {"touching ranges merge",
       std::string(20, 'x') + "!",
       {Secret("secret:a", {{0, 10}}), Secret("secret:b", {{10, 20}})},
       "[tovra:masked:secret:a]!",
       1,
       0},
      {"two apart ranges of one candidate",
       "aa SECRET1 bb SECRET2",
       {Secret("secret:x", {{3, 10}, {14, 21}})},
       "aa [tovra:masked:secret:x] bb [tovra:masked:secret:x]",
       2,
       0},
      {"a found secret of 12 bytes is masked where it occurs again",
       twelve + " and " + twelve + " and " + twelve,
       {Secret("secret:x", {{0, 12}})},
       "[tovra:masked:secret:x] and [tovra:masked:secret:x] and [tovra:masked:secret:x]",
       3,
       0},
      {"a found secret of 11 bytes is not searched again",
       eleven + " and " + eleven,
       {Secret("secret:x", {{0, 11}})},
       "[tovra:masked:secret:x] and " + eleven,
       1,
       0},
      {"an unplaced secret fails closed",
       "key=SECRET1 and SECRET2",
       {Secret("secret:x", {{4, 11}}), Unplaced("secret:y")},
       std::string(kRedactionMarker),
       0,
       1},
      {"a range past the text's end fails closed",
       "short",
       {Secret("secret:x", {{2, 9}})},
       std::string(kRedactionMarker),
       0,
       1},
      {"an empty range fails closed", "short", {Secret("secret:x", {{3, 3}})}, std::string(kRedactionMarker), 0, 1},
      {"an unplaced personal-data hit is not a secret",
       "text",
       {[] {
         Candidate c = Unplaced("email");
         c.klass = "pii";
         return c;
       }()},
       "text",
       0,
       0},
  };
  for (const Case& c : cases) {
    MaskOutcome got = MaskCandidates(c.text, c.cands);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.replacements, c.replacements) << c.name;
    EXPECT_EQ(got.unlocatable, c.unlocatable) << c.name;
  }
}

TEST(MaskCandidates, ZeroWidthSecretReplacesNothingAndIsCounted) {
  const std::uint64_t before = MaskZeroWidthCandidates();
  MaskOutcome got = MaskCandidates("some text", {Secret("pack:edge", {})});
  EXPECT_EQ(got.text, "some text");
  EXPECT_EQ(got.replacements, 0);
  EXPECT_EQ(got.unlocatable, 0);
  EXPECT_EQ(MaskZeroWidthCandidates(), before + 1);
}

TEST(SanitizeRuleID, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"secret:github-pat", "secret:github-pat"},
      {"pack:Acme Key", "pack:acme-key"},
      {"", "unknown"},
      {"pack:a.b_c", "pack:a.b_c"},
      {"pack:caf\xc3\xa9", "pack:caf--"},
      {"pack:" + std::string(55, 'r'), "pack:" + std::string(43, 'r')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeRuleID(in), want) << in;
  EXPECT_EQ(MaskToken("secret:github-pat"), "[tovra:masked:secret:github-pat]");
}

class ScanAndMaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto e = NewEngine();
    ASSERT_TRUE(e) << e.error().Text();
    engine_ = e->release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  static Engine* engine_;
};
Engine* ScanAndMaskTest::engine_ = nullptr;

TEST_F(ScanAndMaskTest, NothingFoundComesBackUnchanged) {
  MaskedScan m = engine_->ScanAndMask("just words");
  EXPECT_EQ(m.content, "just words");
  EXPECT_TRUE(m.findings.empty());
  EXPECT_EQ(m.total, 0u);
  EXPECT_EQ(m.masked, 0);
  EXPECT_EQ(m.unlocatable, 0);
  EXPECT_FALSE(m.failed_closed);
}

TEST_F(ScanAndMaskTest, PersonalDataIsReportedNotMasked) {
  const std::string text = "card 4111 1111 1111 1111, mail alice@corp.io";
  MaskedScan m = engine_->ScanAndMask(text);
  EXPECT_EQ(m.content, text);
  EXPECT_EQ(m.masked, 0);
  std::vector<std::string> rules;
  for (const Finding& f : m.findings) rules.push_back(f.rule_id);
  EXPECT_THAT(rules, ::testing::UnorderedElementsAre("credit_card", "email"));
}

TEST_F(ScanAndMaskTest, ProductTokenIsMaskedWithItsRule) {
  const std::string token = "tovin_" + std::string(32, 'Q');
  MaskedScan m = engine_->ScanAndMask("install " + token + " now; again " + token);
  EXPECT_EQ(m.content,
            "install [tovra:masked:secret:tovra-install-token] now; again [tovra:masked:secret:tovra-install-token]");
  EXPECT_EQ(m.masked, 2);
  EXPECT_FALSE(m.failed_closed);
  ASSERT_EQ(m.findings.size(), 1u);
  EXPECT_EQ(m.findings[0].count, 2);
}

}  // namespace
}  // namespace tovra::classify
