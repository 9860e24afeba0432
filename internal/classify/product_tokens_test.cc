#include "internal/classify/product_tokens.h"

#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/classify/engine.h"

namespace tovra::classify {
namespace {

std::string Body(std::size_t n, char c = 'A') { return std::string(n, c); }

class ProductTokensTest : public ::testing::Test {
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
Engine* ProductTokensTest::engine_ = nullptr;

TEST_F(ProductTokensTest, FormsAndTheirRuleNames) {
  const std::string header = "eyJ" + Body(17, 'h');  // 20 characters
  const std::string payload = Body(43, 'p');
  struct Case {
    const char* name;
    std::string text;
    // Expected (rule, start, end) of each candidate; empty for none.
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> want;
  };
  const std::vector<Case> cases = {
      {"install token", "tovin_" + Body(32), {{"secret:tovra-install-token", 0, 38}}},
      {"install token body of 31", "tovin_" + Body(31), {}},
      {"deploy token", "x tovdp_" + Body(40) + " y", {{"secret:tovra-deploy-token", 2, 48}}},
      {"service token", "tovsv_" + Body(32), {{"secret:tovra-service-token", 0, 38}}},
      {"personal token", "tovpa_" + Body(32), {{"secret:tovra-personal-token", 0, 38}}},
      {"workload token", "tovwl_" + Body(32), {{"secret:tovra-workload-token", 0, 38}}},
      {"run token of the cloud client", "tovra_" + Body(64, 'c'), {{"secret:tovra-run-token", 0, 70}}},
      {"verification token", "tovvf_" + Body(32, '-'), {{"secret:tovra-verification-token", 0, 38}}},
      {"legacy deploy token ends with its run",
       "tovdeploy_" + Body(40) + "!rest",
       {{"secret:tovra-legacy-deploy-token", 0, 50}}},
      {"unknown kind code, then a token one byte on",
       "tovzz_" + Body(40) + " tovin_" + Body(32),
       {{"secret:tovra-install-token", 47, 85}}},
      {"delegation token", "tov." + header + "." + payload + ".sig", {{"secret:tovra-delegation-token", 0, 68}}},
      {"delegation first segment of 19", "tov.eyJ" + Body(16, 'h') + "." + payload, {}},
      {"delegation second segment of 42", "tov." + header + "." + payload.substr(1), {}},
      {"delegation without its second dot", "tov." + header + payload, {}},
      {"webhook secret", "tovwh_" + Body(32, '+'), {{"secret:tovra-webhook-secret", 0, 38}}},
      {"webhook body of 30 and padding", "tovwh_" + Body(30) + "==", {{"secret:tovra-webhook-secret", 0, 38}}},
      {"webhook body of 29 and padding", "tovwh_" + Body(29) + "==", {}},
      {"webhook secret with escaped slashes in JSON",
       R"({"s":"tovwh_)" + Body(20) + R"(\/\/)" + Body(10) + R"("})",
       {{"secret:tovra-webhook-secret", 6, 46}}},
      {"two tokens", "tovin_" + Body(32) + " tovsv_" + Body(32),
       {{"secret:tovra-install-token", 0, 38}, {"secret:tovra-service-token", 39, 77}}},
      {"family prefix alone", "tov tovin tov_", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> got;
    for (const Candidate& cand : engine_->ScanTovraTokens(c.text)) {
      got.emplace_back(cand.rule, cand.start, cand.end);
      EXPECT_EQ(cand.klass, "auth") << c.name;
      EXPECT_TRUE(cand.validated && cand.corroborated && cand.span_known && cand.mask_known) << c.name;
      EXPECT_THAT(cand.mask_spans, ::testing::ElementsAre(Range{cand.start, cand.end})) << c.name;
      EXPECT_EQ(cand.key.find(c.text.substr(cand.start, cand.end - cand.start)), std::string::npos)
          << c.name << ": the key holds the token in the clear";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ProductTokensTest, ConfidenceAndDemotion) {
  const std::string token = "tovin_" + Body(32);
  auto plain = engine_->Scan("deploy with " + token);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].rule_id, "secret:tovra-install-token");
  EXPECT_EQ(plain[0].confidence_s, "very_likely");
  EXPECT_TRUE(plain[0].IsSecret());

  auto sample = engine_->Scan("an example: " + token);
  ASSERT_EQ(sample.size(), 1u);
  EXPECT_EQ(sample[0].confidence_s, "unlikely");

  // One value twice under one rule is one finding.
  auto twice = engine_->Scan(token + " and " + token);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].count, 2);
}

TEST(ProductTokenAt, EachFormAtItsPosition) {
  EXPECT_EQ(TovraTokenAt("tovin_" + Body(32), 0).rule, "tovra-install-token");
  EXPECT_FALSE(TovraTokenAt("tovin_" + Body(32), 1).found);
  const TokenAt d = TovraTokenAt("tov.eyJ" + Body(17) + "." + Body(43), 0);
  EXPECT_TRUE(d.found);
  EXPECT_EQ(d.rule, "tovra-delegation-token");
  EXPECT_EQ(d.end, 68u);
  EXPECT_EQ(TovraTokenAt("tovwh_" + Body(32), 0).rule, "tovra-webhook-secret");
  EXPECT_FALSE(TovraTokenAt("", 0).found);
}

TEST(ProductTokenB64StdRun, Table) {
  struct Case {
    std::string text;
    std::size_t from;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"abc+/09", 0, 7},  {"abc===", 0, 5},      {R"(ab\/cd)", 0, 6}, {R"(ab\cd)", 0, 2},
      {"ab_cd", 0, 2},    {"xx abc", 3, 6},       {"", 0, 0},          {R"(ab\)", 0, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(B64StdRun(c.text, c.from), c.want) << c.text;
}

}  // namespace
}  // namespace tovra::classify
