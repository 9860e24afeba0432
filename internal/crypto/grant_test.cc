#include "internal/crypto/grant.h"

#include <gtest/gtest.h>

#include "internal/crypto/build_keys.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/name_constraints.h"
#include "internal/crypto/pem.h"
#include "internal/crypto/verify_key.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::crypto {
namespace {

using std::chrono::system_clock;
using testutil::TempEnv;
using testutil::WriteFile;

system_clock::time_point T(std::string_view s) { return textfmt::ParseRFC3339(s).value(); }

constexpr std::string_view kOrg = "0f3c2a9e-1b2d-4c5e-8f70-a1b2c3d4e5f6";

std::string Body(const std::vector<std::string>& dns, std::string_view nb = "2026-01-01T00:00:00Z",
                 std::string_view na = "2027-01-01T00:00:00Z") {
  std::string b = "tovra-name-constraint-grant/1\norg " + std::string(kOrg) + "\nslug acme\nnot_before " +
                  std::string(nb) + "\nnot_after " + std::string(na) + "\n";
  for (const std::string& d : dns) b += "dns " + d + "\n";
  return b + "end\n";
}

// A key pair made for this test run; the product's key is only a public key.
class GrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = GenerateEd25519Seed().value();
    pub_ = Ed25519PublicFromSeed(seed_.view()).value();
    SetGrantVerifyKeyPEM(EncodePem("PUBLIC KEY", MarshalEd25519Spki(pub_)));
    ResetGrantedDNSDomainsForTest();
  }
  void TearDown() override {
    SetGrantVerifyKeyPEM("");
    ResetGrantedDNSDomainsForTest();
  }

  std::string Sign(const std::string& body, const Secret& seed) {
    return body + "sig-kms projects/p/locations/global/keyRings/r/cryptoKeys/grant/cryptoKeyVersions/1\n" +
           "sig-ed25519 " + Base64Encode(Ed25519Sign(seed.view(), body).value()) + "\n";
  }
  std::string Signed(const std::string& body) { return Sign(body, seed_); }

  std::string Key() { return GrantVerifyKey().value(); }

  Result<Grant> Parse(const std::string& data, system_clock::time_point now = T("2026-06-01T00:00:00Z")) {
    return ParseGrant(data, Key(), now);
  }

  Secret seed_;
  std::string pub_;
};

TEST_F(GrantTest, AcceptsAValidlySignedGrant) {
  auto g = Parse(Signed(Body({".corp.acme-gw.net", "llm.acme.io"})));
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_TRUE(g->Verified());
  EXPECT_EQ(g->org, kOrg);
  EXPECT_EQ(g->slug, "acme");
  EXPECT_EQ(g->not_before, T("2026-01-01T00:00:00Z"));
  EXPECT_EQ(g->not_after, T("2027-01-01T00:00:00Z"));
  EXPECT_EQ(g->dns_subtrees, (std::vector<std::string>{".corp.acme-gw.net", "llm.acme.io"}));
  EXPECT_EQ(g->kms_key_id, "projects/p/locations/global/keyRings/r/cryptoKeys/grant/cryptoKeyVersions/1");
  EXPECT_FALSE(Grant().Verified());
}

TEST_F(GrantTest, ValidityWindow) {
  std::string data = Signed(Body({"llm.acme.io"}));
  EXPECT_TRUE(Parse(data, T("2026-01-01T00:00:00Z")).has_value());
  auto early = Parse(data, T("2025-12-31T23:59:59Z"));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(Is(early.error(), kErrGrantNotYetValid));
  EXPECT_EQ(early.error().Text(), "grant is not yet valid: not_before is 2026-01-01T00:00:00Z");
  auto expired = Parse(data, T("2027-01-01T00:00:00Z"));
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(Is(expired.error(), kErrGrantExpired));
  EXPECT_EQ(expired.error().Text(), "grant has expired: not_after was 2027-01-01T00:00:00Z");
}

TEST_F(GrantTest, TamperedOrForeignSignaturesFail) {
  std::string data = Signed(Body({"llm.acme.io"}));
  std::string tampered = data;
  tampered.replace(tampered.find("llm.acme.io"), 11, "llm.acme.co");
  Secret other = GenerateEd25519Seed().value();
  // Signed by another key, even with a subtree that would also break the ceiling.
  std::string foreign = Sign(Body({"google.com"}), other);
  for (const std::string& d : {tampered, foreign}) {
    auto r = Parse(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrGrantBadSignature));
    EXPECT_EQ(r.error().Text(), "grant signature does not verify");
  }
  EXPECT_FALSE(ParseGrant(data, "short", T("2026-06-01T00:00:00Z")).has_value());
}

TEST_F(GrantTest, CanonicalFormMessages) {
  struct Case {
    const char* name;
    std::string data;
    std::string message;
  };
  std::string good = Body({"llm.acme.io"});
  auto replace = [&](std::string from, std::string to) {
    std::string b = good;
    b.replace(b.find(from), from.size(), to);
    return Signed(b);
  };
  std::string crlf = good;
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  std::string six = "tovra-name-constraint-grant/1\norg x\nslug y\nnot_before a\nnot_after b\nend\n";
  std::vector<std::string> many_dns;
  for (int i = 0; i < 200; ++i) many_dns.push_back(fmt::format("host{:03d}.acme.io", i));
  const std::vector<Case> cases = {
      {"crlf", crlf + "sig-kms k\nsig-ed25519 x\n", "byte 29 is 0x0d; only LF and 0x20-0x7e are allowed"},
      {"blank line", replace("slug acme\n", "slug acme\n\n"), "line 4 is blank"},
      {"trailing space", replace("slug acme\n", "slug acme \n"), "line 3 has a trailing space"},
      {"six lines", Signed(six), "6 lines; a grant has at least 7"},
      {"header", replace("grant/1", "grant/2"),
       "line 1 is \"tovra-name-constraint-grant/2\", want \"tovra-name-constraint-grant/1\""},
      {"upper-case org", replace("0f3c", "0F3C"), "org \"0F3C2a9e-1b2d-4c5e-8f70-a1b2c3d4e5f6\" is not a lowercase"},
      {"org in braces", replace(std::string(kOrg), "{" + std::string(kOrg) + "}"), "is not a lowercase hyphenated 36-char UUID"},
      {"slug 64", replace("slug acme", "slug " + std::string(64, 'a')), "is not a DNS label"},
      {"slug hyphen", replace("slug acme", "slug -acme"), "slug \"-acme\" is not a DNS label"},
      {"field key", replace("slug acme", "slag acme"), "line 3 is \"slag acme\", want a \"slug\" field"},
      {"padding", replace("slug acme", "slug  acme"), "line 3 has padding or an empty value after \"slug\""},
      {"fraction", replace("2026-01-01T00:00:00Z", "2026-01-01T00:00:00.5Z"), "not_before \"2026-01-01T00:00:00.5Z\": is not canonical"},
      {"offset", replace("2026-01-01T00:00:00Z", "2026-01-01T00:00:00+01:00"), "not_before \"2026-01-01T00:00:00+01:00\": is not"},
      {"equal times", Signed(Body({"llm.acme.io"}, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z")),
       "not_after is not strictly after not_before"},
      {"duplicate dns", Signed(Body({"a.acme.io", "a.acme.io"})),
       "line 7 dns \"a.acme.io\" does not strictly follow \"a.acme.io\"; entries must be sorted and unique"},
      {"unsorted dns", Signed(Body({"b.acme.io", "a.acme.io"})), "does not strictly follow"},
      {"bad dns", Signed(Body({"A.acme.io"})), "line 6: \"A.acme.io\" is not lowercase"},
      {"two dots", Signed(Body({"..acme.io"})), "line 6: \"..acme.io\" is empty or has more than one leading dot"},
      {"bad label", Signed(Body({"a_b.acme.io"})), "line 6: \"a_b.acme.io\" has invalid label \"a_b\""},
      {"stray line", replace("end\n", "note x\nend\n"), "line 7 is \"note x\", want the end line and nothing after it"},
      {"no dns", replace("dns llm.acme.io\n", "note x\n"), "no dns line"},
      {"body too long", Signed(Body(many_dns)), "signed body is"},
      {"no end", "tovra-name-constraint-grant/1\n", "no end line"},
      {"third sig line", Signed(good) + "extra\n", "signature block has 3 lines, want exactly 2 and then EOF"},
      {"no final newline", Signed(good).substr(0, Signed(good).size() - 1), "signature block does not end with a newline"},
      {"sig-kms missing", good + "kms x\nsig-ed25519 AAAA\n", "first line after end is \"kms x\", want sig-kms"},
      {"not base64", good + "sig-kms k\nsig-ed25519 ***\n", "sig-ed25519 is not base64: illegal base64 data at input byte 0"},
      {"short signature", good + "sig-kms k\nsig-ed25519 AAAA\n", "signature is 3 bytes, want 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrGrantNotCanonical)) << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with("grant is not in canonical form: ")) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.message), std::string::npos) << r.error().Text();
  }
}

TEST_F(GrantTest, CeilingRefusals) {
  struct Case {
    std::string subtree;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"com", "\"com\" would make \"auth.openai.com\" forgeable"},
      {"google.com", "\"google.com\" would make \"accounts.google.com\" forgeable"},
      {".openai.com", "\".openai.com\" would make \"auth.openai.com\" forgeable"},
      {"localhost", "\"localhost\" would make \"localhost\" forgeable"},
      {"10.0.0.1", "\"10.0.0.1\" is an IP literal, not a DNS subtree"},
      {"host.123", "\"host.123\" ends in an all-numeric label"},
      {"gw.localhost", "\"gw.localhost\" is under localhost, which resolves to loopback"},
      {"co.uk", "\"co.uk\" is a public suffix (or a bare TLD)"},
      {".github.io", "\".github.io\" is a public suffix"},
      {"corp", "\"corp\" is a public suffix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtree);
    auto r = Parse(Signed(Body({c.subtree})));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrGrantCeiling)) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.message), std::string::npos) << r.error().Text();
  }
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back(fmt::format("h{:02d}.acme.io", i));
  auto r = Parse(Signed(Body(many)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "grant names a subtree this daemon will never permit: 65 subtrees, this daemon accepts at most 64");
  EXPECT_TRUE(Parse(Signed(Body({"acme.corp", "x.example.co.uk"}))).has_value());
  EXPECT_EQ(GrantCeilingNames().size(), 18u);
}

TEST_F(GrantTest, EntryPermits) {
  EXPECT_TRUE(GrantEntryPermits("acme.io", "acme.io"));
  EXPECT_TRUE(GrantEntryPermits("acme.io", "a.b.acme.io"));
  EXPECT_FALSE(GrantEntryPermits("acme.io", "xacme.io"));
  EXPECT_TRUE(GrantEntryPermits(".acme.io", "acme.io"));
  EXPECT_TRUE(GrantEntryPermits(".acme.io", "a.acme.io"));
  EXPECT_FALSE(GrantEntryPermits(".acme.io", "xacme.io"));
}

TEST_F(GrantTest, FileReadingAndStartupMessages) {
  TempEnv env;
  auto path = env.Path("grant.txt").string();
  std::string out;
  auto print = [&](std::string_view s) { out.append(s); };
  std::vector<std::string> applied;
  auto apply = [&](const Grant& g) -> Status {
    applied = g.dns_subtrees;
    return {};
  };
  auto now = T("2026-06-01T00:00:00Z");

  LoadAndApplyGrantWith(path, Key(), now, print, apply);  // no file: silent
  EXPECT_EQ(out, "");

  WriteFile(path, "");
  auto empty = LoadGrantFileWithKey(path, Key(), now);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "read " + path + ": EOF");

  WriteFile(path, std::string(16385, 'x'));
  EXPECT_EQ(LoadGrantFileWithKey(path, Key(), now).error().Text(),
            "grant is not in canonical form: " + path + " is larger than 16384 bytes");
  LoadAndApplyGrantWith(path, Key(), now, print, apply);
  EXPECT_EQ(out, "WARNING: name-constraint grant at " + path + " is unusable: grant is not in canonical form: " + path +
                     " is larger than 16384 bytes\n  The CA will carry only the built-in provider constraints; capture "
                     "for customer\n  gateway hostnames will fail with a certificate error.\n");

  out.clear();
  WriteFile(path, Signed(Body({".gw.acme.net", "llm.acme.io"})));
  LoadAndApplyGrantWith(path, Key(), now, print, apply);
  EXPECT_EQ(out, "tovra: name-constraint grant for acme permits [.gw.acme.net llm.acme.io] (expires 2027-01-01)\n");
  EXPECT_EQ(applied, (std::vector<std::string>{".gw.acme.net", "llm.acme.io"}));

  out.clear();
  LoadAndApplyGrantWith(path, Key(), now, print, [](const Grant&) -> Status { return Fail(Error("no CA")); });
  EXPECT_EQ(out, "WARNING: could not apply name-constraint grant: no CA\n");

  // Through the CA's own step, with the key taken from the setting.
  out.clear();
  LoadAndApplyGrantWith(path, Key(), now, print, [](const Grant& g) { return ApplyNameConstraintGrant(g); });
  EXPECT_EQ(GrantedDNSDomains(), (std::vector<std::string>{".gw.acme.net", "llm.acme.io"}));

  auto expired = LoadGrantFileWithKey(path, Key(), T("2030-01-01T00:00:00Z"));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Text(), path + ": grant has expired: not_after was 2027-01-01T00:00:00Z");
}

TEST(GrantKey, DefaultIsAPublicKeyAndSettingReplacesIt) {
  SetGrantVerifyKeyPEM("");
  auto key = GrantVerifyKey();
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_NE(DefaultGrantVerifyKeyPEM().find("BEGIN PUBLIC KEY"), std::string_view::npos);
  EXPECT_EQ(DefaultGrantVerifyKeyPEM().find("PRIVATE"), std::string_view::npos);
  SetGrantVerifyKeyPEM("not a key");
  auto bad = GrantVerifyKey();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "verifykey: embedded keys/grant_verify.pub.pem is not an ed25519 public key: verifykey: no PEM block found");
  SetGrantVerifyKeyPEM("");
}

TEST(GrantKey, DefaultBuildEmbedsTheConfiguredFilesAndVerifiesNoTestGrant) {
  SetGrantVerifyKeyPEM("");
  EXPECT_EQ(DefaultGrantVerifyKeyPEM(), testutil::ReadFile(TOVRA_GRANT_KEY_SETTING_FILE));
  EXPECT_EQ(buildkeys::PackVerifyKeyPEM(), testutil::ReadFile(TOVRA_PACK_KEY_SETTING_FILE));
  EXPECT_EQ(buildkeys::PackVerifyKeyID(), TOVRA_PACK_KEY_ID_SETTING);
  auto pack = verifykey::Load(buildkeys::PackVerifyKeyPEM(), "keys/pack_verify.pub.pem");
  ASSERT_TRUE(pack.has_value()) << pack.error().Text();
  EXPECT_EQ(pack->size(), 32u);

  // Neither a key made now nor the test key pair that a test build is
  // configured with signs anything this build accepts.
  auto test_block = DecodePem(testutil::ReadFile(std::string(TOVRA_TEST_KEYS_DIR) + "/grant_test_key.pem"));
  ASSERT_TRUE(test_block.has_value());
  auto test_key = ParsePkcs8(test_block->bytes);
  ASSERT_TRUE(test_key.has_value() && test_key->is_ed25519);
  const Secret fresh = GenerateEd25519Seed().value();
  TempEnv env;
  const std::string path = env.Path("grant.txt").string();
  for (const Secret* seed : {&fresh, static_cast<const Secret*>(&test_key->seed)}) {
    const std::string body = Body({"llm.acme.io"});
    WriteFile(path, body + "sig-kms k\nsig-ed25519 " + Base64Encode(Ed25519Sign(seed->view(), body).value()) + "\n");
    auto g = LoadGrantFile(path, T("2026-06-01T00:00:00Z"));
    ASSERT_FALSE(g.has_value());
    EXPECT_TRUE(Is(g.error(), kErrGrantBadSignature)) << g.error().Text();
  }
}

}  // namespace
}  // namespace tovra::crypto
