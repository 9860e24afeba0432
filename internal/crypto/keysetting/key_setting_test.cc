// A build configured with the test key pair of this folder (see the crypto
// CMakeLists): grants signed with its private half verify through the
// built-in key, as a deployment's grants do in a build given its own key.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/build_keys.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/grant.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/crypto/verify_key.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::crypto {
namespace {

const std::string kKeysDir = TOVRA_TEST_KEYS_DIR;

std::chrono::system_clock::time_point T(std::string_view s) { return textfmt::ParseRFC3339(s).value(); }

std::string Body() {
  return "tovra-name-constraint-grant/1\norg 0f3c2a9e-1b2d-4c5e-8f70-a1b2c3d4e5f6\nslug acme\n"
         "not_before 2026-01-01T00:00:00Z\nnot_after 2027-01-01T00:00:00Z\ndns llm.acme.io\nend\n";
}

std::string SignedGrant(const Secret& seed) {
  const std::string body = Body();
  return body + "sig-kms projects/p/locations/global/keyRings/r/cryptoKeys/grant/cryptoKeyVersions/1\n" +
         "sig-ed25519 " + Base64Encode(Ed25519Sign(seed.view(), body).value()) + "\n";
}

Secret TestPrivateSeed() {
  auto block = DecodePem(testutil::ReadFile(kKeysDir + "/grant_test_key.pem"));
  EXPECT_TRUE(block.has_value());
  if (!block) return Secret();
  auto parsed = ParsePkcs8(block->bytes);
  EXPECT_TRUE(parsed && parsed->is_ed25519);
  return parsed ? std::move(parsed->seed) : Secret();
}

TEST(KeySetting, GrantSignedWithTheConfiguredKeyPairVerifies) {
  testutil::TempEnv env;
  SetGrantVerifyKeyPEM("");
  EXPECT_EQ(DefaultGrantVerifyKeyPEM(), testutil::ReadFile(kKeysDir + "/grant_test_key.pub.pem"));

  const std::string path = env.Path("grant.txt").string();
  testutil::WriteFile(path, SignedGrant(TestPrivateSeed()));
  auto grant = LoadGrantFile(path, T("2026-06-01T00:00:00Z"));
  ASSERT_TRUE(grant.has_value()) << grant.error().Text();
  EXPECT_TRUE(grant->Verified());
  EXPECT_EQ(grant->dns_subtrees, (std::vector<std::string>{"llm.acme.io"}));

  // Only that key pair: a grant signed by any other key is refused.
  testutil::WriteFile(path, SignedGrant(GenerateEd25519Seed().value()));
  auto other = LoadGrantFile(path, T("2026-06-01T00:00:00Z"));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(Is(other.error(), kErrGrantBadSignature)) << other.error().Text();
}

TEST(KeySetting, PackKeyAndKeyIdComeFromTheSettings) {
  EXPECT_EQ(buildkeys::PackVerifyKeyPEM(), testutil::ReadFile(kKeysDir + "/pack_test_key.pub.pem"));
  auto raw = verifykey::Load(buildkeys::PackVerifyKeyPEM(), "keys/pack_verify.pub.pem");
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(buildkeys::PackVerifyKeyID(), TOVRA_TEST_PACK_KEY_ID);
}

}  // namespace
}  // namespace tovra::crypto
