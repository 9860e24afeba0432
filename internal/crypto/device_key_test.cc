#include "internal/crypto/device_key.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/key_envelope.h"
#include "internal/crypto/random.h"
#include "internal/crypto/seed.h"
#include "internal/crypto/warnings_capture_test.h"
#include "internal/testutil/temp_env.h"

namespace tovra::crypto {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempEnv;
using testutil::WriteFile;

constexpr std::string_view kPassphrase = "s3cret-passphrase";

// A PKCS#8 PEM of a fresh RSA key (not Ed25519).
std::string RsaPrivatePem() {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

const std::string& RsaPem() {
  static const std::string pem = RsaPrivatePem();
  return pem;
}

mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class DeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_n_ = SetV2ScryptNForTest(1024);
    ResetPlaintextWarningForTest();
  }
  void TearDown() override { SetV2ScryptNForTest(previous_n_); }

  TempEnv env_;
  std::string data_ = (env_.root() / "data").string();
  WarningCapture warnings_;
  EnvLookup no_env_ = FakeEnv({});
  uint64_t previous_n_ = 0;
};

TEST_F(DeviceKeyTest, PassphraseFromEnvironmentCreatesEncryptedKeyOnce) {
  EnvLookup env = FakeEnv({{"TOVRA_PASSPHRASE", std::string(kPassphrase)}});
  Secret pass = ResolveSigningPassphraseE(data_, env).value();
  EXPECT_EQ(pass.view(), kPassphrase);

  KeyPair first = EnsureKeyPair(data_, pass.view(), env).value();
  EXPECT_NE(warnings_.text().find("generating a NEW signing identity"), std::string::npos) << warnings_.text();
  std::string stored = ReadFile(PrivateKeyPath(data_));
  EXPECT_TRUE(stored.starts_with("TOVRA-ENC-V2:"));
  EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(ReadFile(PublicKeyPath(data_)), first.public_key);
  EXPECT_EQ(ModeOf(PrivateKeyPath(data_)), 0600);
  EXPECT_EQ(ModeOf(PublicKeyPath(data_)), 0600);
  EXPECT_EQ(ModeOf(KeyDir(data_)), 0700);

  warnings_.clear();
  KeyPair second = EnsureKeyPair(data_, pass.view(), env).value();
  EXPECT_EQ(warnings_.text(), "");
  EXPECT_EQ(second.public_key, first.public_key);
  EXPECT_TRUE(second.private_key == first.private_key);
  std::string sig = SignData("row", second.private_key.view()).value();
  EXPECT_TRUE(VerifySignature("row", sig, second.public_key).value());
  EXPECT_EQ(SigningKeyStateAtRest(data_).state, "encrypted");
}

TEST_F(DeviceKeyTest, DerivedPassphraseComesFromTheSeed) {
  auto missing = ResolveSigningPassphraseE(data_, no_env_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with(
      "cannot derive the signing-key passphrase from the machine seed (TOVRA_PASSPHRASE is unset"));
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_TRUE(warnings_.text().starts_with("WARNING: cannot derive the signing-key passphrase from the machine seed: "));
  EXPECT_TRUE(ResolveSigningPassphrase(data_, no_env_).empty());

  ASSERT_TRUE(EnsureMachineSeed(data_).has_value());
  Secret derived = ResolveSigningPassphrase(data_, FakeEnv({{"TOVRA_PASSPHRASE", ""}}));
  ASSERT_EQ(derived.size(), 64u);
  EXPECT_EQ(std::string(derived.view()).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(DeriveSigningPassphrase(data_).value() == derived);
  // The CA-key sealing key and the passphrase are separate derivations.
  EXPECT_NE(DeriveEncryptionKey(data_).value().view(), derived.view().substr(0, 32));
}

TEST_F(DeviceKeyTest, NoPassphraseWritesNothing) {
  auto r = EnsureKeyPair(data_, "", no_env_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("refusing to generate an UNENCRYPTED signing key at "));
  EXPECT_FALSE(fs::exists(PrivateKeyPath(data_)));
  EXPECT_FALSE(fs::exists(PublicKeyPath(data_)));
}

TEST_F(DeviceKeyTest, EncryptedKeyNeedsTheRightPassphrase) {
  KeyPair kp = GenerateKeyPair().value();
  ASSERT_TRUE(SaveKeyPair(data_, kp.public_key, kp.private_key.view(), kPassphrase).has_value());
  EXPECT_EQ(LoadKeyPair(data_, "", no_env_).error().Text(),
            "private key is encrypted; provide a passphrase with TOVRA_PASSPHRASE");
  auto wrong = EnsureKeyPair(data_, "not-it", no_env_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "wrong passphrase — could not decrypt private key");
  EXPECT_EQ(wrong.error().Text().find(kPassphrase), std::string::npos);
  // A wrong passphrase never leads to a new identity.
  EXPECT_EQ(LoadKeyPair(data_, kPassphrase, no_env_).value()->public_key, kp.public_key);
}

TEST_F(DeviceKeyTest, EmptyCorruptAndForeignKeyFilesAreErrors) {
  struct Case {
    const char* name;
    std::string content;
    const char* state;
    const char* message_start;
  };
  std::string random = std::string(RandomBytes(100).value().view());
  const Case cases[] = {
      {"zero bytes", "", "corrupt", "signing key at "},
      {"random bytes", random, "corrupt", "signing key at "},
      {"rsa key", RsaPem(), "corrupt", "signing key at "},
      {"bare tag", "TOVRA-ENC-V2:", "encrypted", "wrong passphrase — could not decrypt private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(PrivateKeyPath(data_), c.content);
    EXPECT_EQ(SigningKeyStateAtRest(data_).state, c.state);
    auto r = EnsureKeyPair(data_, kPassphrase, no_env_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.message_start)) << r.error().Text();
    EXPECT_EQ(ReadFile(PrivateKeyPath(data_)), c.content);  // never written over
  }
  WriteFile(PrivateKeyPath(data_), "");
  EXPECT_NE(LoadKeyPair(data_, kPassphrase, no_env_).error().Text().find("is empty (0 bytes)"), std::string::npos);
  WriteFile(PrivateKeyPath(data_), RsaPem());
  EXPECT_NE(LoadKeyPair(data_, "", no_env_).error().Text().find("private key is RSA private key, want ed25519"),
            std::string::npos);
}

TEST_F(DeviceKeyTest, HalvesAreCheckedAgainstEachOther) {
  KeyPair a = GenerateKeyPair().value();
  KeyPair b = GenerateKeyPair().value();
  auto refused = SaveKeyPair(data_, b.public_key, a.private_key.view(), kPassphrase);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(fs::exists(PrivateKeyPath(data_)));

  ASSERT_TRUE(SaveKeyPair(data_, a.public_key, a.private_key.view(), kPassphrase).has_value());
  WriteFile(PublicKeyPath(data_), b.public_key);
  auto r = LoadKeyPair(data_, kPassphrase, no_env_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("signing key files do not match: ")) << r.error().Text();
  WriteFile(PublicKeyPath(data_), "garbage");
  EXPECT_FALSE(LoadKeyPair(data_, kPassphrase, no_env_).has_value());
}

TEST_F(DeviceKeyTest, PlaintextKeyLoadsWithOneWarning) {
  KeyPair kp = GenerateKeyPair().value();
  ASSERT_TRUE(SaveKeyPair(data_, kp.public_key, kp.private_key.view(), "").has_value());
  EXPECT_EQ(ReadFile(PrivateKeyPath(data_)), kp.private_key.view());
  KeyStateAtRest state = SigningKeyStateAtRest(data_);
  EXPECT_EQ(state.state, "plaintext");
  EXPECT_FALSE(state.repairable);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(LoadKeyPair(data_, "", no_env_).value().has_value());
  EXPECT_EQ(warnings_.text(),
            "WARNING: the signing key at " + PrivateKeyPath(data_) +
                " is stored in PLAINTEXT and this host cannot currently derive a passphrase, so the MACHINE SEED is "
                "the real defect — see any seed warning above. `tovra setup` re-encrypts once the seed is valid.\n");
  ASSERT_TRUE(EnsureMachineSeed(data_).has_value());
  EXPECT_TRUE(SigningKeyStateAtRest(data_).repairable);
  // setup re-encrypts in place by saving the same pair again.
  ASSERT_TRUE(SaveKeyPair(data_, kp.public_key, kp.private_key.view(), kPassphrase).has_value());
  EXPECT_EQ(SigningKeyStateAtRest(data_).state, "encrypted");
}

TEST_F(DeviceKeyTest, MissingPublicKeyIsRebuilt) {
  KeyPair kp = GenerateKeyPair().value();
  ASSERT_TRUE(SaveKeyPair(data_, kp.public_key, kp.private_key.view(), kPassphrase).has_value());
  fs::remove(PublicKeyPath(data_));
  auto loaded = LoadKeyPair(data_, kPassphrase, no_env_).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->public_key, kp.public_key);
  EXPECT_EQ(ReadFile(PublicKeyPath(data_)), kp.public_key);
  EXPECT_EQ(warnings_.text(),
            "WARNING: " + PublicKeyPath(data_) + " was missing; reconstructed it from the private key\n");
}

TEST_F(DeviceKeyTest, LinkedOrOversizedKeyIsUnreadable) {
  WriteFile(env_.Path("real.key"), "x");
  fs::create_directories(KeyDir(data_));
  fs::create_symlink(env_.Path("real.key"), PrivateKeyPath(data_));
  EXPECT_EQ(SigningKeyStateAtRest(data_).state, "unreadable");
  EXPECT_FALSE(LoadKeyPair(data_, kPassphrase, no_env_).has_value());
  fs::remove(PrivateKeyPath(data_));
  EXPECT_EQ(SigningKeyStateAtRest(data_).state, "absent");
  WriteFile(PrivateKeyPath(data_), std::string(2 << 20, 'k'));
  EXPECT_EQ(SigningKeyStateAtRest(data_).state, "unreadable");
}

TEST_F(DeviceKeyTest, KeyOwnedByAnotherAccountIsRefusedAndNeverReplaced) {
  auto made = EnsureKeyPair(data_, kPassphrase, no_env_);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  const std::string path = PrivateKeyPath(data_);
  const std::string stored = ReadFile(path);
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  if (::chown(path.c_str(), other, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give the file away here";
  EXPECT_EQ(SigningKeyStateAtRest(data_).state, "unreadable");
  auto r = EnsureKeyPair(data_, kPassphrase, no_env_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            fmt::format("signing key at {} is owned by uid {}, not by uid {} that this process runs as: another "
                        "account could have replaced it, so it is not used; rows stay unsigned until the file is "
                        "restored with its proper owner",
                        path, other, ::geteuid()));
  EXPECT_EQ(ReadFile(path), stored);

  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(SigningKeyStateAtRest(data_).state, "encrypted");
  auto back = LoadKeyPair(data_, kPassphrase, no_env_);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ((*back)->public_key, made->public_key);
}

}  // namespace
}  // namespace tovra::crypto
