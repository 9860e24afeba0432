#include "internal/crypto/rotation_files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/crypto/key_envelope.h"
#include "internal/crypto/pem.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::crypto {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempEnv;
using testutil::WriteFile;

constexpr std::string_view kPass = "rotation-pass";

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_n_ = SetV2ScryptNForTest(1024); }
  void TearDown() override { SetV2ScryptNForTest(previous_n_); }

  TempEnv env_;
  std::string data_ = (env_.root() / "data").string();
  uint64_t previous_n_ = 0;
};

TEST_F(RotationTest, StageLoadAndPromote) {
  KeyPair current = GenerateKeyPair().value();
  ASSERT_TRUE(SaveKeyPair(data_, current.public_key, current.private_key.view(), kPass).has_value());
  EXPECT_TRUE(PromoteNextKeyPair(data_, current.public_key).has_value());  // nothing staged
  EXPECT_FALSE(HasNextKey(data_).staged);

  KeyPair next = GenerateKeyPair().value();
  ASSERT_TRUE(SaveNextKeyPair(data_, next.public_key, next.private_key.view(), kPass).has_value());
  EXPECT_TRUE(HasNextKey(data_).staged);
  EXPECT_TRUE(ReadFile(NextKeyPath(data_)).starts_with("TOVRA-ENC-V2:"));
  auto loaded = LoadNextKeyPair(data_, kPass).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->public_key, next.public_key);
  EXPECT_TRUE(loaded->private_key == next.private_key);
  EXPECT_EQ(LoadNextKeyPair(data_, "other").error().Text(), "wrong passphrase — could not decrypt staged successor key");

  auto empty = PromoteNextKeyPair(data_, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().Text().find("does not match the Phase-2-registered binding's pubkey"), std::string::npos);
  EXPECT_FALSE(PromoteNextKeyPair(data_, current.public_key).has_value());

  std::string staged_key = ReadFile(NextKeyPath(data_));
  ASSERT_TRUE(PromoteNextKeyPair(data_, "\n  " + next.public_key + "\n\n").has_value());
  EXPECT_EQ(ReadFile(PrivateKeyPath(data_)), staged_key);
  EXPECT_EQ(ReadFile(PublicKeyPath(data_)), next.public_key);
  EXPECT_FALSE(fs::exists(NextKeyPath(data_)));
  EXPECT_FALSE(fs::exists(NextPubPath(data_)));
  EXPECT_EQ(LoadKeyPair(data_, kPass).value()->public_key, next.public_key);
}

TEST_F(RotationTest, HalfPromotedStateCompletes) {
  KeyPair current = GenerateKeyPair().value();
  ASSERT_TRUE(SaveKeyPair(data_, current.public_key, current.private_key.view(), kPass).has_value());
  KeyPair next = GenerateKeyPair().value();
  ASSERT_TRUE(SaveNextKeyPair(data_, next.public_key, next.private_key.view(), kPass).has_value());
  // Stopped after the private key was copied: the current files disagree.
  WriteFile(PrivateKeyPath(data_), ReadFile(NextKeyPath(data_)));
  EXPECT_FALSE(LoadKeyPair(data_, kPass).has_value());
  ASSERT_TRUE(PromoteNextKeyPair(data_, next.public_key).has_value());
  EXPECT_EQ(LoadKeyPair(data_, kPass).value()->public_key, next.public_key);
}

TEST_F(RotationTest, PlaintextSuccessorIsRefused) {
  KeyPair next = GenerateKeyPair().value();
  WriteFile(NextKeyPath(data_), std::string(next.private_key.view()));
  WriteFile(NextPubPath(data_), next.public_key);
  EXPECT_NE(LoadNextKeyPair(data_, kPass).error().Text().find("is NOT encrypted; refusing to load it"), std::string::npos);
  auto r = PromoteNextKeyPair(data_, next.public_key);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("REFUSING to promote "));
  EXPECT_FALSE(fs::exists(PrivateKeyPath(data_)));
}

TEST_F(RotationTest, StagingNeedsAPassphraseAndMissingPubIsDerived) {
  KeyPair next = GenerateKeyPair().value();
  auto r = SaveNextKeyPair(data_, next.public_key, next.private_key.view(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("refusing to stage an UNENCRYPTED successor key at "));
  EXPECT_FALSE(fs::exists(KeyDir(data_)));

  ASSERT_TRUE(SaveNextKeyPair(data_, next.public_key, next.private_key.view(), kPass).has_value());
  fs::remove(NextPubPath(data_));
  EXPECT_EQ(LoadNextKeyPair(data_, kPass).value()->public_key, next.public_key);
  EXPECT_FALSE(fs::exists(NextPubPath(data_)));
  ASSERT_TRUE(DiscardNextKey(data_).has_value());
  ASSERT_TRUE(DiscardNextKey(data_).has_value());
  EXPECT_FALSE(LoadNextKeyPair(data_, kPass).value().has_value());
}

TEST_F(RotationTest, ArchiveOfRetiredKeys) {
  KeyPair a = GenerateKeyPair().value();
  KeyPair b = GenerateKeyPair().value();
  auto t1 = textfmt::ParseRFC3339("2025-01-31T23:59:59.000000001Z").value();
  auto first = EnsureRetiredPubArchived(data_, a.public_key, t1).value();
  EXPECT_TRUE(first.created);
  EXPECT_EQ(fs::path(first.path).filename(), "20250131T235959.000000001Z-tovra.pub");
  auto again = EnsureRetiredPubArchived(data_, "  " + a.public_key, t1 + std::chrono::seconds(5)).value();
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.path, first.path);
  ASSERT_TRUE(EnsureRetiredPubArchived(data_, b.public_key, t1 + std::chrono::hours(1)).value().created);

  // Not entries: a folder named like one, other names, ".pub" without the suffix.
  fs::create_directories(RetiredKeysDir(data_) + "/20990101T000000.000000000Z-tovra.pub");
  WriteFile(RetiredKeysDir(data_) + "/notes.txt", "x");
  WriteFile(RetiredKeysDir(data_) + "/old.pub", "x");
  WriteFile(RetiredKeysDir(data_) + "/-tovra.pub", "first by name");
  auto all = RetiredPubs(data_).value();
  EXPECT_EQ(all, (std::vector<std::string>{"first by name", a.public_key, b.public_key}));

  struct Case {
    const char* name;
    std::string pem;
    const char* message;
  };
  const std::string rsa_pub =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf\n"
      "9Cnzj4p4WGeKLs1Pt8QuKUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\n"
      "-----END PUBLIC KEY-----\n";
  const Case cases[] = {
      {"empty", "  \n", "refusing to archive an EMPTY retired public key under "},
      {"not pem", "hello", "the bytes are not PEM"},
      {"private block", std::string(a.private_key.view()), "PEM block type is \"PRIVATE KEY\", want \"PUBLIC KEY\""},
      {"two blocks", a.public_key + b.public_key, "trailing data after the PEM block"},
      {"garbage block", EncodePem("PUBLIC KEY", "junk"), "PEM block is not a parseable SPKI public key: "},
      {"rsa key", rsa_pub, "public key is RSA public key, want ed25519 (the tri-role device key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EnsureRetiredPubArchived(data_, c.pem, t1);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.message), std::string::npos) << r.error().Text();
  }
  EXPECT_TRUE(ValidateArchivablePub("# comment\n" + a.public_key).has_value());
  EXPECT_EQ(RetiredPubs(data_).value().size(), 3u);
}

}  // namespace
}  // namespace tovra::crypto
