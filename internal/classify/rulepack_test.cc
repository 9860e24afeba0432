#include "internal/classify/rulepack.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/grant.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/testutil/temp_env.h"

namespace tovra::classify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string RuleJSON(std::string_view id, std::string_view klass, std::string_view regex, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","class":"{}","regex":"{}"{}}})", id, klass, regex, extra);
}

std::string PackJSON(int version, const std::vector<std::string>& rules) {
  return fmt::format(R"({{"version":{},"rules":[{}]}})", version, fmt::join(rules, ","));
}

// A key pair made for this test run; the grant-verification key of the build
// is only ever a public key.
class RulePackTest : public ::testing::Test {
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
  void SetUp() override {
    seed_ = crypto::GenerateEd25519Seed().value();
    pub_ = crypto::Ed25519PublicFromSeed(seed_.view()).value();
    std::filesystem::create_directories(env_.Path("pack"));
  }

  std::string Sign(std::string_view body, const crypto::Secret& seed) {
    return crypto::Base64Encode(crypto::Ed25519Sign(seed.view(), RulePackSignedMessage(body)).value());
  }
  std::string Signed(std::string_view body) {
    return std::string(body) + std::string(kRulePackMarker) + Sign(body, seed_) + "\n";
  }
  void WritePack(const std::string& bytes) { testutil::WriteFile(pack_, bytes); }

  // The lines one application logs.
  std::vector<std::string> Apply() {
    std::vector<std::string> lines;
    ApplyRulePackFileAt(engine_, pack_.string(), floor_.string(), pub_,
                        [&lines](std::string_view l) { lines.emplace_back(l); });
    return lines;
  }
  std::string Refused(std::string_view cause) {
    return fmt::format("classify: refusing rule pack at {}: {} (compiled-in rules remain active)", pack_.string(),
                       cause);
  }
  static std::string Rejected(std::string_view cause) {
    return fmt::format("classify: rule pack rejected: {} (compiled-in rules remain active)", cause);
  }
  std::size_t RuleCount() const { return engine_->PiiRules().size(); }

  static Engine* engine_;
  testutil::TempEnv env_;
  std::filesystem::path pack_ = env_.Path("pack/rulepack.json");
  std::filesystem::path floor_ = env_.Path("pack/rulepack.json.minversion");
  crypto::Secret seed_;
  std::string pub_;
};
Engine* RulePackTest::engine_ = nullptr;

TEST_F(RulePackTest, NoFileMeansCompiledInRulesAndNoMessage) {
  EXPECT_TRUE(Apply().empty());
  EXPECT_EQ(RuleCount(), BuiltinPiiRules().size());
  EXPECT_FALSE(std::filesystem::exists(floor_));
}

TEST_F(RulePackTest, AppliesASignedPackAndRaisesTheFloor) {
  WritePack(Signed(PackJSON(3, {RuleJSON("acme", "auth", "ACME-[0-9]{6}"),
                                RuleJSON("badge", "pii", "BADGE[0-9]{4}", R"(,"hotwords":"(?i)badge")")})));
  EXPECT_THAT(Apply(), ElementsAre("classify: rule pack v3 applied, +2 detectors (8 total)"));
  ASSERT_EQ(RuleCount(), 8u);
  const PiiRule& added = engine_->PiiRules()[6];
  EXPECT_EQ(added.id, "pack:acme");
  EXPECT_EQ(added.anchor, Anchor::kWhole);
  EXPECT_TRUE(added.from_pack);
  EXPECT_EQ(added.validate, nullptr);
  EXPECT_FALSE(added.low_specificity);
  EXPECT_EQ(testutil::ReadFile(floor_), "3\n");
  EXPECT_EQ(std::filesystem::status(floor_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // A rule of class auth is masked like a secret, under its own rule id; the
  // pack's findings sort after the compiled-in ones.
  MaskedScan m = engine_->ScanAndMask("key ACME-123456 for SSN 123-45-6789");
  EXPECT_EQ(m.content, "key [tovra:masked:pack:acme] for SSN 123-45-6789");
  ASSERT_EQ(m.findings.size(), 2u);
  EXPECT_EQ(m.findings[0].rule_id, "ssn");
  EXPECT_EQ(m.findings[1].rule_id, "pack:acme");
  EXPECT_EQ(m.findings[1].klass, "auth");

  // The next application of a bad pack leaves nothing of this one.
  WritePack("garbage");
  EXPECT_EQ(Apply().size(), 1u);
  EXPECT_EQ(RuleCount(), BuiltinPiiRules().size());
}

TEST_F(RulePackTest, FileFaultsAreRefused) {
  const std::string body = PackJSON(1, {RuleJSON("acme", "auth", "ACME")});
  crypto::Secret other = crypto::GenerateEd25519Seed().value();
  std::string sig = Sign(body, seed_);
  // The URL-safe alphabet's two extra characters, wherever they stand.
  std::string hyphen = sig;
  hyphen[0] = '-';
  std::string underscore = sig;
  underscore[5] = '_';
  const std::string short_sig =
      crypto::Base64Encode(crypto::Ed25519Sign(seed_.view(), RulePackSignedMessage(body)).value().substr(0, 63));
  const std::string unlabelled = crypto::Base64Encode(crypto::Ed25519Sign(seed_.view(), body).value());
  const std::string with_newline =
      crypto::Base64Encode(crypto::Ed25519Sign(seed_.view(), RulePackSignedMessage(body + "\n")).value());
  const std::string path = pack_.string();
  const std::string canon = std::string(kErrRulePackNotCanonical.text);
  const std::string cut_json = "{\"version\":";
  ASSERT_TRUE(DecodeRulePack(cut_json).error().Text().starts_with("rulepack: "));

  struct Case {
    const char* name;
    std::string file;
    std::string cause;  // empty: applied
  };
  const std::vector<Case> cases = {
      {"empty file", "", "read " + path + ": EOF"},
      {"one byte over the cap", std::string(kRulePackMaxBytes + 1, ' '), canon + ": " + path + " exceeds 65536 bytes"},
      {"no signature block", body, canon + ": no signature block"},
      {"marker without its leading newline", body + "-----SIGNATURE-----\n" + sig, canon + ": no signature block"},
      {"empty signature", body + std::string(kRulePackMarker) + " \n ", canon + ": empty signature"},
      {"signature of another key", body + std::string(kRulePackMarker) + Sign(body, other),
       "rulepack signature does not verify"},
      {"signature over the body and the marker's newline", body + std::string(kRulePackMarker) + with_newline,
       "rulepack signature does not verify"},
      {"signature without the label", body + std::string(kRulePackMarker) + unlabelled,
       "rulepack signature does not verify"},
      {"signature of 63 bytes", body + std::string(kRulePackMarker) + short_sig,
       canon + ": signature is 63 bytes, want 64"},
      {"body not JSON", Signed(cut_json), DecodeRulePack(cut_json).error().Text()},
      {"version 0", Signed(PackJSON(0, {})), canon + ": version must be positive, got 0"},
      {"version negative", Signed(PackJSON(-2, {})), canon + ": version must be positive, got -2"},
      {"signature with a hyphen", body + std::string(kRulePackMarker) + hyphen,
       canon + ": signature is not base64: illegal base64 data at input byte 0"},
      {"signature with an underscore", body + std::string(kRulePackMarker) + underscore,
       canon + ": signature is not base64: illegal base64 data at input byte 5"},
      {"signature followed by a newline and spaces", body + std::string(kRulePackMarker) + sig + "\n   ", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(floor_);
    WritePack(c.file);
    std::vector<std::string> lines = Apply();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    if (c.cause.empty()) {
      EXPECT_EQ(lines[0], "classify: rule pack v1 applied, +1 detectors (7 total)") << c.name;
    } else {
      EXPECT_EQ(lines[0], Refused(c.cause)) << c.name;
      EXPECT_EQ(RuleCount(), BuiltinPiiRules().size()) << c.name;
      EXPECT_FALSE(std::filesystem::exists(floor_)) << c.name;
    }
  }
}

TEST_F(RulePackTest, APackOfExactlyTheLimitIsReadWhole) {
  std::string body = PackJSON(1, {RuleJSON("acme", "auth", "ACME")});
  const std::size_t sig_len = Signed(body).size() - body.size();
  body.insert(body.size() - 1, std::string(kRulePackMaxBytes - body.size() - sig_len, ' '));
  const std::string file = Signed(body);
  ASSERT_EQ(file.size(), kRulePackMaxBytes);
  WritePack(file);
  EXPECT_THAT(Apply(), ElementsAre("classify: rule pack v1 applied, +1 detectors (7 total)"));
}

TEST_F(RulePackTest, MergeRefusalsRefuseTheWholePack) {
  std::vector<std::string> sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five.push_back(RuleJSON("r" + std::to_string(i), "pii", "R" + std::to_string(i)));
  const std::string long_regex(4001, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"65 rules", sixty_five, "rulepack: 65 rules exceeds the 64 cap"},
      {"no id", {RuleJSON("", "pii", "X")}, "rulepack: a rule has no id"},
      {"reserved prefix",
       {RuleJSON("pack:x", "pii", "X")},
       "rulepack: rule id \"pack:x\" must not carry the reserved \"pack:\" prefix — it is applied by the loader so a "
       "pack cannot forge a namespaced id"},
      {"compiled-in id",
       {RuleJSON("ssn", "pii", "X")},
       "rulepack: rule \"ssn\" is compiled in and cannot be redefined by a pack (a pack that could replace a built-in "
       "detector would be a kill switch)"},
      {"duplicate id",
       {RuleJSON("a", "pii", "X"), RuleJSON("a", "pii", "Y")},
       "rulepack: duplicate rule id \"a\" within the pack"},
      {"validator",
       {RuleJSON("a", "pii", "X", R"(,"validator":"luhn")")},
       "rulepack: rule \"a\" requests validator \"luhn\" — validators are compiled-in functions and cannot be "
       "selected by a pack"},
      {"unknown class", {RuleJSON("a", "secret", "X")}, "rulepack: rule \"a\" has unknown class \"secret\""},
      {"empty regex", {RuleJSON("a", "pii", "")}, "rulepack: a has an empty regex"},
      {"regex over the cap", {RuleJSON("a", "pii", long_regex)}, "rulepack: a regex is 4001 bytes, over the 4000 cap"},
      {"regex matching the empty text",
       {RuleJSON("a", "pii", "a*")},
       "rulepack: a regex matches the empty string, which would match everywhere"},
      {"regex that does not compile", {RuleJSON("a", "pii", "(x")}, "rulepack: a regex does not compile: "},
      {"hotwords matching the empty text",
       {RuleJSON("a", "pii", "X", R"(,"hotwords":"b?")")},
       "rulepack: a hotwords regex matches the empty string, which would match everywhere"},
      {"require_hotword without hotwords",
       {RuleJSON("a", "pii", "X", R"(,"require_hotword":true)")},
       "rulepack: rule \"a\" sets require_hotword with no hotwords"},
      {"a good rule before a bad one", {RuleJSON("good", "pii", "G"), RuleJSON("bad", "nope", "B")},
       "rulepack: rule \"bad\" has unknown class \"nope\""},
  };
  for (const Case& c : cases) {
    WritePack(Signed(PackJSON(2, c.rules)));
    std::filesystem::remove(floor_);
    std::vector<std::string> lines = Apply();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    if (c.cause.ends_with(": ")) {
      EXPECT_THAT(lines[0], HasSubstr("classify: rule pack rejected: " + c.cause)) << c.name;
    } else {
      EXPECT_EQ(lines[0], Rejected(c.cause)) << c.name;
    }
    EXPECT_EQ(RuleCount(), BuiltinPiiRules().size()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(floor_)) << c.name;
  }
}

TEST_F(RulePackTest, VersionFloorOnlyRises) {
  const auto pack = [&](int v) { WritePack(Signed(PackJSON(v, {RuleJSON("acme", "auth", "ACME")}))); };
  testutil::WriteFile(floor_, "5");
  pack(4);
  EXPECT_THAT(Apply(), ElementsAre("classify: refusing rule pack v4, older than the highest applied v5 — a signed "
                                   "pack is valid forever, so replaying a retired one is the rollback attack "
                                   "(compiled-in rules remain active)"));
  EXPECT_EQ(RuleCount(), BuiltinPiiRules().size());

  pack(5);
  EXPECT_THAT(Apply(), ElementsAre("classify: rule pack v5 applied, +1 detectors (7 total)"));
  EXPECT_EQ(testutil::ReadFile(floor_), "5");

  pack(6);
  EXPECT_THAT(Apply(), ElementsAre("classify: rule pack v6 applied, +1 detectors (7 total)"));
  EXPECT_EQ(testutil::ReadFile(floor_), "6\n");

  pack(5);
  EXPECT_EQ(Apply().size(), 1u);
  EXPECT_EQ(RuleCount(), BuiltinPiiRules().size());
}

TEST_F(RulePackTest, UnreadableFloorsRefuseEveryPack) {
  WritePack(Signed(PackJSON(9, {RuleJSON("acme", "auth", "ACME")})));
  const std::string floor = floor_.string();
  const std::string prefix = "classify: refusing rule pack — version floor unreadable: ";
  const std::string suffix = " (compiled-in rules remain active)";

  testutil::WriteFile(floor_, "abc");
  EXPECT_THAT(Apply(), ElementsAre(prefix + "version floor " + floor +
                                   " is unreadable: integer \"abc\": invalid syntax" + suffix));
  EXPECT_EQ(RuleCount(), BuiltinPiiRules().size());

  testutil::WriteFile(floor_, " 7 \n");
  EXPECT_THAT(Apply(), ElementsAre("classify: rule pack v9 applied, +1 detectors (7 total)"));

  // Read link-safely and with a small cap.
  testutil::WriteFile(floor_, std::string(kVersionFloorMaxBytes + 1, '1'));
  std::vector<std::string> lines = Apply();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(prefix));
  std::filesystem::remove(floor_);
  testutil::WriteFile(env_.Path("elsewhere"), "1\n");
  std::filesystem::create_symlink(env_.Path("elsewhere"), floor_);
  lines = Apply();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(prefix));
  EXPECT_EQ(RuleCount(), BuiltinPiiRules().size());
}

TEST_F(RulePackTest, AFloorThatCannotBeRaisedIsReportedAndThePackStays) {
  // The floor's folder is reached through a link: reading finds no floor,
  // the durable writer refuses the path.
  std::filesystem::create_directories(env_.Path("real"));
  std::filesystem::create_directory_symlink(env_.Path("real"), env_.Path("linked"));
  floor_ = env_.Path("linked/rulepack.json.minversion");
  WritePack(Signed(PackJSON(2, {RuleJSON("acme", "auth", "ACME")})));
  std::vector<std::string> lines = Apply();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("classify: applied rule pack v2 but could not raise the version floor: "));
  EXPECT_EQ(lines[1], "classify: rule pack v2 applied, +1 detectors (7 total)");
  EXPECT_EQ(RuleCount(), 7u);
}

TEST_F(RulePackTest, DefaultPathsAndKeyAreThoseOfTheBuild) {
  env_.SetEnv("ProgramData", "");
  EXPECT_EQ(DefaultRulePackPath(), "/var/lib/tovra/rulepack.json");
  EXPECT_EQ(VersionFloorPath(DefaultRulePackPath()), "/var/lib/tovra/rulepack.json.minversion");

  const std::string root = env_.Path("ProgramData").string();
  env_.SetEnv("ProgramData", root);
  EXPECT_EQ(DefaultRulePackPath(), root + "/tovra/rulepack.json");
  testutil::WriteFile(DefaultRulePackPath(), Signed(PackJSON(4, {RuleJSON("acme", "auth", "ACME")})));

  crypto::SetGrantVerifyKeyPEM(crypto::EncodePem("PUBLIC KEY", crypto::MarshalEd25519Spki(pub_)));
  std::vector<std::string> lines;
  engine_->ApplyDefaultRulePack([&lines](std::string_view l) { lines.emplace_back(l); });
  EXPECT_THAT(lines, ElementsAre("classify: rule pack v4 applied, +1 detectors (7 total)"));
  EXPECT_EQ(testutil::ReadFile(root + "/tovra/rulepack.json.minversion"), "4\n");

  // Under the build's own key the test pack does not verify.
  crypto::SetGrantVerifyKeyPEM("");
  lines.clear();
  engine_->ApplyDefaultRulePack([&lines](std::string_view l) { lines.emplace_back(l); });
  EXPECT_THAT(lines, ElementsAre(fmt::format("classify: refusing rule pack at {}: rulepack signature does not verify "
                                             "(compiled-in rules remain active)",
                                             DefaultRulePackPath())));
  EXPECT_EQ(RuleCount(), BuiltinPiiRules().size());
}

TEST(DecodeRulePack, IsLenient) {
  auto p = DecodeRulePack(R"({"VERSION": 3, "extra": [1], "Rules": [{"ID": "a", "Class": "pii", "regex": "x",
                              "Require_Hotword": true, "more": null}]})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->version, 3);
  ASSERT_EQ(p->rules.size(), 1u);
  EXPECT_EQ(p->rules[0].id, "a");
  EXPECT_EQ(p->rules[0].klass, "pii");
  EXPECT_TRUE(p->rules[0].require_hotword);

  auto bad = DecodeRulePack(R"({"version": "3"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("rulepack: json: cannot decode string")) << bad.error().Text();
  EXPECT_FALSE(DecodeRulePack("[1]"));
}

}  // namespace
}  // namespace tovra::classify
