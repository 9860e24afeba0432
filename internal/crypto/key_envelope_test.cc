#include "internal/crypto/key_envelope.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovra::crypto {
namespace {

constexpr std::string_view kPem = "-----BEGIN PRIVATE KEY-----\nMC4CAQAw\n-----END PRIVATE KEY-----\n";

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(':', start)) != std::string::npos; start = at + 1) parts.push_back(s.substr(start, at - start));
  parts.push_back(s.substr(start));
  return parts;
}

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetV2ScryptNForTest(1024); }
  void TearDown() override { SetV2ScryptNForTest(previous_); }
  uint64_t previous_ = 0;
};

TEST_F(EnvelopeTest, RoundTripAndLayout) {
  std::string env = EncryptPrivateKey(kPem, "correct horse").value();
  auto parts = Split(env);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], "TOVRA-ENC-V2");
  EXPECT_EQ(parts[1].size(), 64u);
  EXPECT_EQ(parts[2].size(), 24u);
  EXPECT_EQ(parts[3].size(), 32u);
  EXPECT_EQ(parts[4].size(), 2 * kPem.size());
  EXPECT_EQ(env.find('\n'), std::string::npos);
  EXPECT_TRUE(IsEncryptedKey(env));
  auto opened = DecryptPrivateKey(env, "correct horse");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), kPem);
  EXPECT_NE(EncryptPrivateKey(kPem, "correct horse").value(), env);  // fresh salt and nonce
}

TEST_F(EnvelopeTest, WrongPassphraseAndTamperedFieldsFail) {
  std::string env = EncryptPrivateKey(kPem, "pw").value();
  auto parts = Split(env);
  auto join = [](std::vector<std::string> p) {
    std::string s = p[0];
    for (std::size_t i = 1; i < p.size(); ++i) s += ":" + p[i];
    return s;
  };
  auto with = [&](std::size_t i, std::string v) {
    auto p = parts;
    p[i] = std::move(v);
    return join(p);
  };
  auto flip = [](std::string hex) {
    hex[0] = hex[0] == '0' ? '1' : '0';
    return hex;
  };
  struct Case {
    const char* name;
    std::string envelope;
    std::string passphrase;
  };
  std::vector<Case> cases = {
      {"wrong passphrase", env, "Pw"},
      {"empty passphrase", env, ""},
      {"four parts", join({parts[0], parts[1], parts[2], parts[3]}), "pw"},
      {"six parts", env + ":00", "pw"},
      {"other tag", with(0, "TOVRA-ENC-V3"), "pw"},
      {"non-hex salt", with(1, "zz" + parts[1].substr(2)), "pw"},
      {"salt changed", with(1, flip(parts[1])), "pw"},
      {"10-byte nonce", with(2, parts[2].substr(0, 20)), "pw"},
      {"nonce changed", with(2, flip(parts[2])), "pw"},
      {"tag changed", with(3, flip(parts[3])), "pw"},
      {"ciphertext bit", with(4, flip(parts[4])), "pw"},
      {"only the tag", "TOVRA-ENC-V2:", "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecryptPrivateKey(c.envelope, c.passphrase).has_value());
  }
  // Upper-case hex opens.
  std::string upper = env;
  for (std::size_t i = 13; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(DecryptPrivateKey(upper, "pw").has_value());
}

TEST_F(EnvelopeTest, V1EnvelopesOpen) {
  std::string v1 = SealEnvelopeForTest(kEnvelopeTagV1, kEnvelopeScryptNV1, kPem, "old").value();
  auto opened = DecryptPrivateKey(v1, "old");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), kPem);
}

TEST(Envelope, IsEncryptedKey) {
  EXPECT_TRUE(IsEncryptedKey("TOVRA-ENC-V2:"));
  EXPECT_TRUE(IsEncryptedKey("TOVRA-ENC-V1:x"));
  EXPECT_FALSE(IsEncryptedKey("TOVRA-ENC-V2"));
  EXPECT_FALSE(IsEncryptedKey("TOVRA-ENC-V3:aa"));
  EXPECT_FALSE(IsEncryptedKey(kPem));
}

// The production cost: N = 2^17, r = 8 needs 128 MiB, above OpenSSL's default
// scrypt memory limit.
TEST(Envelope, FullCostRoundTrip) {
  std::string env = EncryptPrivateKey(kPem, "pw").value();
  ASSERT_TRUE(DecryptPrivateKey(env, "pw").has_value());
}

}  // namespace
}  // namespace tovra::crypto
