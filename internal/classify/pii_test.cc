#include "internal/classify/pii.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/classify/engine.h"

namespace tovra::classify {
namespace {

TEST(PiiValidators, Table) {
  struct Case {
    const char* name;
    Validator fn;
    std::string in;
    bool want;
  };
  const std::vector<Case> cases = {
      {"luhn visa spaced", LuhnValid, "4111 1111 1111 1111", true},
      {"luhn visa hyphens", LuhnValid, "4111-1111-1111-1111", true},
      {"luhn last digit changed", LuhnValid, "4111 1111 1111 1112", false},
      {"luhn amex", LuhnValid, "378282246310005", true},
      {"luhn twelve zeros", LuhnValid, "000000000000", true},
      {"luhn eleven digits", LuhnValid, "00000000000", false},
      {"luhn other byte", LuhnValid, "4111.1111.1111.1111", false},
      {"luhn empty", LuhnValid, "", false},
      {"ssn issuable", SsnIssuable, "123-45-6789", true},
      {"ssn without hyphens", SsnIssuable, "123456789", true},
      {"ssn area 000", SsnIssuable, "000-45-6789", false},
      {"ssn area 666", SsnIssuable, "666-45-6789", false},
      {"ssn area 900", SsnIssuable, "900-45-6789", false},
      {"ssn area 999", SsnIssuable, "999-45-6789", false},
      {"ssn group 00", SsnIssuable, "123-00-6789", false},
      {"ssn serial 0000", SsnIssuable, "123-45-0000", false},
      {"ssn eight digits", SsnIssuable, "123-45-678", false},
      {"ssn letter", SsnIssuable, "12a-45-6789", false},
      {"iban gb", IbanValid, "GB82WEST12345698765432", true},
      {"iban de", IbanValid, "DE89370400440532013000", true},
      {"iban spaced and lower case", IbanValid, "gb82 west 1234 5698 7654 32", true},
      {"iban hyphens", IbanValid, "GB82-WEST-1234-5698-7654-32", true},
      {"iban check digits wrong", IbanValid, "GB83WEST12345698765432", false},
      {"iban fourteen characters", IbanValid, "GB82WEST123456", false},
      {"iban thirty-five characters", IbanValid, "GB82WEST1234569876543212345678901234", false},
      {"iban other byte", IbanValid, "GB82WEST1234569876543*", false},
      {"aba federal reserve", AbaValid, "011000015", true},
      {"aba prefix 02", AbaValid, "021000021", true},
      {"aba prefix 80", AbaValid, "800000006", true},
      {"aba checksum wrong", AbaValid, "011000016", false},
      {"aba prefix 13", AbaValid, "131000015", false},
      {"aba prefix 40", AbaValid, "400000001", false},
      {"aba eight digits", AbaValid, "01100001", false},
      {"aba ten digits", AbaValid, "0110000150", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name << ": " << c.in;
}

TEST(PiiRules, CompiledInOrder) {
  std::vector<std::string> ids;
  for (const PiiRule& r : BuiltinPiiRules()) {
    ids.push_back(r.id);
    EXPECT_TRUE(r.re != nullptr && r.re->ok()) << r.id;
    EXPECT_FALSE(r.from_pack) << r.id;
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("ssn", "credit_card", "iban", "aba_routing", "email", "phone"));
}

class PiiScanTest : public ::testing::Test {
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
  static std::optional<Finding> FindingOf(std::string_view text, std::string_view rule) {
    for (const Finding& f : engine_->Scan(text)) {
      if (f.rule_id == rule) return f;
    }
    return std::nullopt;
  }
  static Engine* engine_;
};
Engine* PiiScanTest::engine_ = nullptr;

TEST_F(PiiScanTest, ConfidenceOfEachRule) {
  const std::string pad(320, ' ');
  struct Case {
    const char* name;
    std::string text;
    std::string rule;
    const char* want;  // confidence word, or nullptr for no finding of the rule
  };
  const std::vector<Case> cases = {
      {"ssn without context", "filed as 123-45-6789 today", "ssn", "likely"},
      {"ssn with context", "SSN: 123-45-6789", "ssn", "very_likely"},
      {"ssn context beyond 300 bytes", "SSN" + pad + "123-45-6789", "ssn", "likely"},
      {"ssn area 000", "SSN: 000-45-6789", "ssn", nullptr},
      {"ssn area 666", "SSN: 666-45-6789", "ssn", nullptr},
      {"ssn area 900", "SSN: 900-45-6789", "ssn", nullptr},
      {"card without context", "paid with 4111 1111 1111 1111 yesterday", "credit_card", "likely"},
      {"card with context", "card 4111 1111 1111 1111", "credit_card", "very_likely"},
      {"card near a test word", "test 4111 1111 1111 1111", "credit_card", "unlikely"},
      {"card failing luhn", "card 4111 1111 1111 1112", "credit_card", nullptr},
      {"iban", "pay to GB82WEST12345698765432 now", "iban", "likely"},
      {"iban with context", "iban GB82WEST12345698765432", "iban", "very_likely"},
      {"iban bad check digits", "iban GB83WEST12345698765432", "iban", nullptr},
      {"routing number without context", "number 011000015 here", "aba_routing", nullptr},
      {"routing number with context", "routing 011000015", "aba_routing", "very_likely"},
      {"routing number checksum wrong", "routing 011000016", "aba_routing", nullptr},
      {"phone without context", "dial 415-555-0132", "phone", nullptr},
      {"phone with context", "call 415-555-0132", "phone", "possible"},
      {"email", "write to alice@corp.io", "email", "possible"},
      {"email with context stays possible", "contact alice@corp.io", "email", "possible"},
      {"email near a test word", "an example: alice@corp.io", "email", "unlikely"},
  };
  for (const Case& c : cases) {
    auto f = FindingOf(c.text, c.rule);
    if (c.want == nullptr) {
      EXPECT_FALSE(f.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(f->confidence_s, c.want) << c.name;
  }
}

TEST(PiiScanPass, CandidatesCarryRuleKeyAndMask) {
  const std::string text = "SSN: 123-45-6789";
  std::vector<Candidate> got = ScanPiiRules(BuiltinPiiRules(), text);
  ASSERT_EQ(got.size(), 1u);
  const Candidate& c = got[0];
  EXPECT_EQ(c.rule, "ssn");
  EXPECT_EQ(c.klass, "pii_sensitive");
  EXPECT_EQ(c.start, 5u);
  EXPECT_EQ(c.end, 16u);
  EXPECT_TRUE(c.span_known);
  EXPECT_TRUE(c.mask_known);
  EXPECT_THAT(c.mask_spans, ::testing::ElementsAre(Range{5, 16}));
  EXPECT_EQ(c.key, std::string("ssn") + '\0' + "123-45-6789");
  EXPECT_TRUE(c.validated);
  EXPECT_TRUE(c.corroborated);
  EXPECT_FALSE(c.demoted);
  EXPECT_FALSE(c.low_spec);
}

TEST(PiiScanPass, WindowsBoundWhatTheExpressionsSee) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rules;
  };
  const std::vector<Case> cases = {
      {"nothing to anchor on", "plain words, some digits 1234 and CAPS", {}},
      {"phone in one run", "call 415 555-0132", {"phone"}},
      {"digits split by a tab form no run", "call 415\t555-0132", {}},
      {"digits split by a newline form no run", "call 415-555\n0132", {}},
      {"two rules in one window", "SSN 123-45-6789 card 4111 1111 1111 1111", {"ssn", "credit_card"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Candidate& cand : ScanPiiRules(BuiltinPiiRules(), c.text)) got.push_back(cand.rule);
    EXPECT_EQ(got, c.rules) << c.name;
  }
}

TEST(PiiScanPass, EmailIsMatchedFromItsWindowStart) {
  const std::string text = std::string(100, 'a') + "@corp.io";
  std::vector<Candidate> got = ScanPiiRules(BuiltinPiiRules(), text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rule, "email");
  EXPECT_EQ(got[0].start, 20u);
  EXPECT_EQ(got[0].end, text.size());
  EXPECT_TRUE(got[0].low_spec);
}

PiiRule PackRuleOf(const std::string& id, const std::string& re) {
  PiiRule r;
  r.id = "pack:" + id;
  r.klass = "pii";
  r.anchor = Anchor::kWhole;
  r.re = std::make_shared<const re2::RE2>(re);
  r.from_pack = true;
  return r;
}

TEST(PiiScanPass, PackRulesHaveMatchBudgets) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "zq ";

  auto one = ScanPiiRules({PackRuleOf("one", "zq")}, text);
  EXPECT_EQ(one.size(), kPackMatchesPerRule);
  EXPECT_TRUE(one[0].from_pack);

  // 40 rules of 64 matches each: the scan stops evaluating at 2,048.
  std::vector<PiiRule> rules = BuiltinPiiRules();
  for (int i = 0; i < 40; ++i) rules.push_back(PackRuleOf("r" + std::to_string(i), "zq"));
  auto many = ScanPiiRules(rules, text);
  EXPECT_EQ(many.size(), kPackMatchesPerScan);
  EXPECT_EQ(many.back().rule, "pack:r31");
}

TEST(PiiScanPass, ZeroWidthPackMatchHasNoMaskRange) {
  auto got = ScanPiiRules({PackRuleOf("edge", R"(\b)")}, "ab");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].mask_known);
  EXPECT_TRUE(got[0].mask_spans.empty());
}

}  // namespace
}  // namespace tovra::classify
