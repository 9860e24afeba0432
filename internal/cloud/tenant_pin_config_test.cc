#include "internal/cloud/tenant_pin_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cloud/daemon_config.h"

namespace tovra::cloud {
namespace {

// 32 bytes 0x00..0x1f and 32 bytes of 0xff, in standard padded base64.
constexpr std::string_view kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kKeyB = "//////////////////////////////////////////8=";

std::string Problem(const std::optional<Error>& e) { return e ? e->Text() : ""; }

TEST(TenantPin, ParseRules) {
  EXPECT_EQ(ParseTenantPinMode(" Enforce ").first, "enforce");
  EXPECT_FALSE(ParseTenantPinMode(" Enforce ").second);
  EXPECT_EQ(ParseTenantPinMode("").first, "warn");
  auto strict = ParseTenantPinMode("strict");
  EXPECT_EQ(strict.first, "warn");
  EXPECT_EQ(Problem(strict.second), "tenant_pin_mode \"strict\" is not warn or enforce; running as warn");

  EXPECT_FALSE(ParseTenantPinTOFU("No").first);
  EXPECT_TRUE(ParseTenantPinTOFU("").first);
  EXPECT_TRUE(ParseTenantPinTOFU(" YES ").first);
  auto maybe = ParseTenantPinTOFU("maybe");
  EXPECT_TRUE(maybe.first);
  EXPECT_EQ(Problem(maybe.second), "tenant_pin_tofu \"maybe\" is not true or false; running as true");

  EXPECT_EQ(ParseCommandSignatureMode("OFF").first, "off");
  EXPECT_EQ(ParseCommandSignatureMode("").first, "warn");
  auto sig = ParseCommandSignatureMode("always");
  EXPECT_EQ(sig.first, "warn");
  EXPECT_EQ(Problem(sig.second),
            "command_signature_mode \"always\" is not off, warn or enforce; running as warn");

  // A value that could be a secret is not repeated in the problem.
  auto secret = ParseTenantPinMode("sk-live-9f8e7d6c5b4a3210");
  EXPECT_EQ(Problem(secret.second),
            "tenant_pin_mode \"<24 bytes, not shown>\" is not warn or enforce; running as warn");
}

TEST(TenantPin, OrgIDs) {
  auto ok = NormalizeTenantOrgID("  0F0E0D0C-0B0A-0908-0706-050403020100 ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "0f0e0d0c-0b0a-0908-0706-050403020100");
  auto braces = NormalizeTenantOrgID("{0f0e0d0c-0b0a-0908-0706-050403020100}");
  ASSERT_FALSE(braces);
  EXPECT_EQ(braces.error().Text(), "tenant_pin_org_id is not a UUID (length 38)");
  auto no_hyphens = NormalizeTenantOrgID("0f0e0d0c0b0a09080706050403020100");
  ASSERT_FALSE(no_hyphens);
  EXPECT_EQ(no_hyphens.error().Text(), "tenant_pin_org_id is not a UUID (length 32)");
  auto wrong_char = NormalizeTenantOrgID("0f0e0d0c-0b0a-0908-0706-05040302010g");
  ASSERT_FALSE(wrong_char);
  EXPECT_EQ(wrong_char.error().Text(), "tenant_pin_org_id is not a UUID");
  EXPECT_FALSE(NormalizeTenantOrgID("0f0e0d0c-0b0a-0908-0706_050403020100"));
}

TEST(TenantPin, Settings) {
  EXPECT_EQ(TenantPin(nullptr), TenantPinSettings{});
  EXPECT_EQ(TenantPinModeSource(nullptr), "default");

  DaemonConfig c;
  c.tenant_pin_mode = "strict";
  c.tenant_pin_tofu = "No";
  c.tenant_pin_org_id = "{bad}";
  TenantPinSettings s = TenantPin(&c);
  EXPECT_EQ(s.mode, "warn");
  EXPECT_FALSE(s.tofu);
  EXPECT_EQ(s.seed_org_id, "");
  EXPECT_EQ(s.seed_source, "");
  EXPECT_EQ(s.problems,
            (std::vector<std::string>{
                "tenant_pin_mode \"strict\" is not warn or enforce; running as warn",
                "tenant_pin_org_id is not a UUID (length 5); ignored, the host keeps the org it "
                "learned at registration"}));
  EXPECT_EQ(TenantPinModeSource(&c), "config");

  c.tenant_pin_mode = " enforce";
  c.tenant_pin_mode_managed = true;
  c.tenant_pin_org_id = "0F0E0D0C-0B0A-0908-0706-050403020100";
  c.tenant_pin_org_id_managed = true;
  s = TenantPin(&c);
  EXPECT_EQ(s.mode, "enforce");
  EXPECT_EQ(s.seed_org_id, "0f0e0d0c-0b0a-0908-0706-050403020100");
  EXPECT_EQ(s.seed_source, "mdm");
  EXPECT_TRUE(s.problems.empty());
  EXPECT_EQ(TenantPinModeSource(&c), "mdm");

  c.tenant_pin_mode = "  ";
  EXPECT_EQ(TenantPinModeSource(&c), "default");
}

TEST(CommandSignatures, Keys) {
  auto [keys, problems] = ParseCommandSigningKeys(
      "command_signing_pubkeys",
      {std::string(kKeyA), " " + std::string(kKeyA) + " ", std::string(kKeyB),
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",     // 31 bytes
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh*=",     // wrong character
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",     // unused bits set
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"});    // unpadded
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0][31], 0x1f);
  EXPECT_EQ(keys[1][0], 0xff);
  EXPECT_EQ(problems,
            (std::vector<std::string>{
                "command_signing_pubkeys entry 3 is not a base64 32-byte Ed25519 public key; skipped",
                "command_signing_pubkeys entry 4 is not a base64 32-byte Ed25519 public key; skipped",
                "command_signing_pubkeys entry 5 is not a base64 32-byte Ed25519 public key; skipped",
                "command_signing_pubkeys entry 6 is not a base64 32-byte Ed25519 public key; skipped"}));
}

TEST(CommandSignatures, TrustSources) {
  CommandSignatureSettings none = CommandSignatures(nullptr, {});
  EXPECT_EQ(none.mode, "warn");
  EXPECT_EQ(none.mode_source, "default");
  EXPECT_EQ(none.trust_source, "none");
  EXPECT_TRUE(none.keys.empty());

  DaemonConfig c;
  c.command_signature_mode = "OFF";
  c.command_signing_pubkeys = {std::string(kKeyA), std::string(kKeyA), "nope"};
  CommandSignatureSettings from_file = CommandSignatures(&c, {});
  EXPECT_EQ(from_file.mode, "off");
  EXPECT_EQ(from_file.mode_source, "config");
  EXPECT_EQ(from_file.trust_source, "config");
  EXPECT_EQ(from_file.keys.size(), 1u);
  EXPECT_EQ(from_file.config_keys, 1);
  EXPECT_EQ(from_file.embedded_keys, 0);
  ASSERT_EQ(from_file.problems.size(), 1u);

  c.command_signature_mode = "bogus";
  c.command_signature_mode_managed = true;
  CommandSignatureSettings embedded = CommandSignatures(&c, {std::string(kKeyB), "bad"});
  EXPECT_EQ(embedded.mode, "warn");
  EXPECT_EQ(embedded.mode_source, "mdm");
  EXPECT_EQ(embedded.trust_source, "embedded");
  ASSERT_EQ(embedded.keys.size(), 1u);
  EXPECT_EQ(embedded.keys[0][0], 0xff);
  EXPECT_EQ(embedded.problems,
            (std::vector<std::string>{
                "command_signature_mode \"bogus\" is not off, warn or enforce; running as warn",
                "embedded command signing key entry 1 is not a base64 32-byte Ed25519 public key; skipped",
                "command_signing_pubkeys entry 2 is not a base64 32-byte Ed25519 public key; skipped",
                "command_signing_pubkeys (1 key(s)) IGNORED: this daemon carries 1 embedded command "
                "signing key(s), and config cannot add a trusted signer next to them; remove the key "
                "from config.yaml"}));

  c.command_signing_pubkeys = {"nope"};
  c.command_signature_mode = "";
  CommandSignatureSettings untrusted = CommandSignatures(&c, {});
  EXPECT_EQ(untrusted.trust_source, "none");
  EXPECT_TRUE(untrusted.keys.empty());
  EXPECT_EQ(untrusted.mode_source, "default");
}

}  // namespace
}  // namespace tovra::cloud
