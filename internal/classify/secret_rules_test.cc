#include "internal/classify/secret_rules.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/classify/secret_scan.h"

namespace tovra::classify {
namespace {

using ::testing::HasSubstr;

// Real-shaped tokens are put together here from pieces, so that no literal
// credential sits in the tree for other scanners to trip over.
std::string AwsKey() { return std::string("AK") + "IA" + "QX4MZ7RT2PLW5NVB"; }
std::string GithubPat() {
  std::string random = std::string("aB3dE5fG7hJ9kL2m") + "N4pQ6rS8tV1wX3";
  return std::string("gh") + "p_" + random + GithubChecksum(random);
}
std::string SlackBot() { return std::string("xo") + "xb-" + "2837465019" + "-" + "5610293847" + "-q8Zr2LmX9wKd4Tn7Vb1Hc6Ye"; }
// n bytes drawn from alphabet by a fixed generator: the same text every run.
std::string Drawn(std::size_t n, std::string_view alphabet, std::uint32_t seed) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out.push_back(alphabet[(seed >> 16) % alphabet.size()]);
  }
  return out;
}
constexpr std::string_view kKeyBytes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
constexpr std::string_view kBase64 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
// The key shapes that AI coding agents hold: a prefix, a body of the length
// the provider hands out, and the provider's fixed tail.
std::string AnthropicKey() { return std::string("sk-ant-") + "api03-" + Drawn(93, kKeyBytes, 7) + "AA"; }
std::string AnthropicAdminKey() { return std::string("sk-ant-") + "admin01-" + Drawn(93, kKeyBytes, 11) + "AA"; }
std::string BedrockLongLived() { return std::string("AB") + "SK" + Drawn(132, kBase64, 13) + "="; }
std::string BedrockShortLived() {
  return std::string("bedrock-api-key-") + "YmVkcm9jay5hbWF6b25hd3MuY29t" + "&X-Amz-Date=" + "20260722T101500Z";
}

const SecretDetector& Default() {
  static std::unique_ptr<SecretDetector> d = [] {
    auto r = NewDefaultDetector();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return std::move(*r);
  }();
  return *d;
}

std::vector<std::string> RuleIds(const std::vector<DetectorFinding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.rule_id);
  return out;
}

TEST(SecretRulesTest, EmbeddedRuleSetCompilesWithoutPathRules) {
  // 222 rules, of which 5 carry a path condition that a scan never meets.
  EXPECT_EQ(Default().RuleCount(), 217u);
  for (const char* id : {"generic-api-key", "anthropic-api-key", "anthropic-admin-api-key",
                         "aws-amazon-bedrock-api-key-long-lived", "aws-amazon-bedrock-api-key-short-lived"}) {
    EXPECT_THAT(EmbeddedSecretRules(), HasSubstr(fmt::format("id = \"{}\"", id)));
  }
}

TEST(SecretRulesTest, PlantedTokens) {
  struct Case {
    std::string name;
    std::string text;
    std::string rule;
    std::string secret;
  };
  const std::string aws = AwsKey(), gh = GithubPat(), slack = SlackBot();
  const std::string ant = AnthropicKey(), admin = AnthropicAdminKey();
  const std::string bedrock = BedrockLongLived(), bedrock_short = BedrockShortLived();
  const std::string bedrock_short_prefix = bedrock_short.substr(0, bedrock_short.find('&'));
  std::vector<Case> cases = {
      {"aws in prose", "export AWS_ACCESS_KEY_ID=" + aws + "\n", "aws-access-token", aws},
      {"github in json", "{\"token\": \"" + gh + "\"}", "github-pat", gh},
      {"slack bot", "SLACK=" + slack, "slack-bot-token", slack},
      {"anthropic in a curl header", "curl -H 'x-api-key: " + ant + "' https://api.example/v1", "anthropic-api-key",
       ant},
      {"anthropic at the end", "ANTHROPIC_API_KEY=" + ant, "anthropic-api-key", ant},
      {"anthropic admin", "export ADMIN=\"" + admin + "\"", "anthropic-admin-api-key", admin},
      {"bedrock long-lived", "AWS_BEARER_TOKEN_BEDROCK=" + bedrock + "\n", "aws-amazon-bedrock-api-key-long-lived",
       bedrock},
      {"bedrock short-lived", "token " + bedrock_short, "aws-amazon-bedrock-api-key-short-lived",
       bedrock_short_prefix},
  };
  for (const Case& c : cases) {
    auto fs = Default().Detect(c.text);
    bool found = false;
    for (const auto& f : fs) {
      if (f.rule_id != c.rule) continue;
      found = true;
      EXPECT_EQ(f.secret, c.secret) << c.name;
      EXPECT_THAT(f.match, HasSubstr(c.secret)) << c.name;
      EXPECT_EQ(f.start_line, 1) << c.name;
      EXPECT_EQ(f.start_column, static_cast<int>(c.text.find(f.match) + 1)) << c.name;
    }
    EXPECT_TRUE(found) << c.name << ": " << testing::PrintToString(RuleIds(fs));
  }
}

TEST(SecretRulesTest, KeywordsAreCaseInsensitiveAndLinesCount) {
  const std::string aws = AwsKey();
  auto fs = Default().Detect("first line\nsecond\n  key " + aws + " tail");
  ASSERT_THAT(RuleIds(fs), testing::Contains("aws-access-token"));
  for (const auto& f : fs) {
    if (f.rule_id != "aws-access-token") continue;
    EXPECT_EQ(f.start_line, 3);
    EXPECT_EQ(f.start_column, 7);
    EXPECT_EQ(f.end_line, 3);
    EXPECT_EQ(f.end_column, 6 + 20);
  }
  // The keyword prefilter: no keyword (in any letter case), no rule, even
  // where the expression alone would match.
  auto one = SecretDetector::Load(R"(
[[rules]]
id = "kw"
regex = '''tok_[0-9]{4}'''
keywords = ["MAGIC"]
)");
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ((*one)->Detect("x tok_1234").size(), 0u);
  EXPECT_EQ((*one)->Detect("magic tok_1234").size(), 1u);
  EXPECT_EQ((*one)->Detect("MaGiC tok_1234").size(), 1u);
  EXPECT_EQ((*one)->Detect("MAGIC TOK_1234").size(), 0u);  // the expression keeps its case
}

TEST(SecretRulesTest, KeywordsAcrossTheBordersOfALongText) {
  // Long texts run the prefilter in four lanes; a keyword that straddles a
  // lane border (here 2,500, 5,000 and 7,500) is still seen.
  auto d = SecretDetector::Load(R"(
[[rules]]
id = "kw"
regex = '''tok_[0-9]{4}'''
keywords = ["magic"]
)");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  for (std::size_t border : {2'500u, 5'000u, 7'500u}) {
    for (std::size_t at = border - 6; at <= border + 1; ++at) {
      std::string text(10'000, ' ');
      text.replace(at, 5, "magic");
      text.replace(9'000, 8, "tok_1234");
      EXPECT_EQ((*d)->Detect(text).size(), 1u) << "keyword at " << at;
    }
  }
}

TEST(SecretRulesTest, SecretGroupEntropyAndAllowlists) {
  auto d = SecretDetector::Load(R"(
[allowlist]
paths = ['''.*''']
regexes = ['''^globallyallowed''']
stopwords = ["sunflower"]

[[rules]]
id = "grouped"
regex = '''key=([a-z0-9]+);'''
secretGroup = 1
entropy = 2.5
keywords = ["key="]
[[rules.allowlists]]
regexTarget = "match"
regexes = ['''key=skipme''']
[[rules.allowlists]]
regexTarget = "line"
regexes = ['''# allow-this-line''']
[[rules.allowlists]]
condition = "AND"
paths = ['''.*''']
regexes = ['''.*''']

[[rules]]
id = "pathonly"
path = '''\.env$'''
regex = '''key=([a-z0-9]+);'''
)");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ((*d)->RuleCount(), 1u);
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
  };
  std::vector<Case> cases = {
      {"key=q7w3e9r1t5;", {"q7w3e9r1t5"}},
      {"key=aaaaaaaa;", {}},                        // entropy below 2.5
      {"key=globallyallowed42x;", {}},              // global regex on the secret
      {"key=xsunflower9z;", {}},                    // global stop word
      {"key=skipme1234567;", {}},                   // rule list on the match
      {"key=q7w3e9r1t5; # allow-this-line", {}},    // rule list on the line
      {"ok\nkey=q7w3e9r1t5; # allow-this-line\nkey=z8x6c4v2b0;", {"z8x6c4v2b0"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : (*d)->Detect(c.text)) got.push_back(f.secret);
    EXPECT_EQ(got, c.secrets) << c.text;
  }
}

TEST(SecretRulesTest, EntropyFloorIsExceededAndGenericSecretsHaveADigit) {
  auto d = SecretDetector::Load(R"(
[[rules]]
id = "floor"
regex = '''v=([a-z0-9]+);'''
entropy = 2.0
keywords = ["v="]

[[rules]]
id = "generic-thing"
regex = '''g=([a-z0-9]+);'''
entropy = 1.0
keywords = ["g="]
)");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
  };
  std::vector<Case> cases = {
      {"v=abcd;", {}},                 // exactly 2 bits: the floor is not passed
      {"v=abcde;", {"abcde"}},         // 2.32 bits
      {"g=abcdef;", {}},               // a generic secret without a digit
      {"g=abc1ef;", {"abc1ef"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : (*d)->Detect(c.text)) got.push_back(f.secret);
    EXPECT_EQ(got, c.secrets) << c.text;
  }
}

TEST(SecretRulesTest, InlineAllowMarkersAreNotHonoured) {
  const std::string aws = AwsKey();
  auto fs = Default().Detect("AWS_ACCESS_KEY_ID=" + aws + " # gitleaks:allow");
  EXPECT_THAT(RuleIds(fs), testing::Contains("aws-access-token"));
}

TEST(SecretRulesTest, LoadErrors) {
  struct Case {
    std::string toml;
    std::string want;
  };
  std::vector<Case> cases = {
      {"[[rules]\nid = 1", "classify: secret rules: parse:"},
      {"title = \"x\"", "classify: secret rules: no rules"},
      {"[[rules]]\nregex = '''x'''", "a rule has no id"},
      {"[[rules]]\nid = \"bad\"\nregex = '''(?<=x)y'''", "rule bad: regex does not compile"},
      {"[[rules]]\nid = \"g\"\nregex = '''(a)'''\nsecretGroup = 3", "secretGroup 3 out of range"},
      {"[[rules]]\nid = \"c\"\nregex = '''a'''\n[[rules.allowlists]]\ncondition = \"XOR\"", "unknown condition"},
  };
  for (const Case& c : cases) {
    auto d = SecretDetector::Load(c.toml);
    ASSERT_FALSE(d.has_value()) << c.toml;
    EXPECT_THAT(d.error().Text(), HasSubstr(c.want)) << c.toml;
  }
}

TEST(SecretRulesTest, ShannonEntropy) {
  EXPECT_DOUBLE_EQ(ShannonEntropy(""), 0);
  EXPECT_DOUBLE_EQ(ShannonEntropy("aaaa"), 0);
  EXPECT_DOUBLE_EQ(ShannonEntropy("abab"), 1);
  EXPECT_DOUBLE_EQ(ShannonEntropy("abcd"), 2);
}

}  // namespace
}  // namespace tovra::classify
