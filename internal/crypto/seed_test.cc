#include "internal/crypto/seed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/crypto/sealed_file.h"
#include "internal/crypto/warnings_capture_test.h"
#include "internal/testutil/temp_env.h"

namespace tovra::crypto {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempEnv;
using testutil::WriteFile;

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class SeedTest : public ::testing::Test {
 protected:
  TempEnv env_;
  std::string data_ = (env_.root() / "data").string();
  WarningCapture warnings_;
};

TEST_F(SeedTest, FreshMachineCreatesOneOwnerOnlySeed) {
  auto seed = EnsureMachineSeed(data_);
  ASSERT_TRUE(seed.has_value()) << seed.error().Text();
  EXPECT_EQ(seed->size(), kMachineSeedSize);
  EXPECT_EQ(ModeOf(MachineSeedPath(data_)), 0600);
  EXPECT_EQ(ModeOf(data_), 0711);  // others may only pass through, to the spool folder
  EXPECT_EQ(ReadFile(MachineSeedPath(data_)), seed->view());
  auto again = EnsureMachineSeed(data_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *seed);
  EXPECT_EQ(warnings_.text(), "");
}

TEST_F(SeedTest, MissingSeedWrapsNotExist) {
  auto seed = ReadMachineSeed(data_);
  ASSERT_FALSE(seed.has_value());
  EXPECT_TRUE(IsNotExist(seed.error()));
  EXPECT_TRUE(seed.error().Text().starts_with("read machine seed: ")) << seed.error().Text();
  // It names the seed that is missing, not the place an older build used.
  EXPECT_NE(seed.error().Text().find(MachineSeedPath(data_)), std::string::npos) << seed.error().Text();
  EXPECT_EQ(seed.error().Text().find(LegacyMachineSeedPath(data_)), std::string::npos) << seed.error().Text();
}

TEST_F(SeedTest, LegacySeedIsMigratedAndKept) {
  std::string legacy(32, 'L');
  WriteFile(LegacyMachineSeedPath(data_), legacy);
  auto seed = ReadMachineSeed(data_);
  ASSERT_TRUE(seed.has_value()) << seed.error().Text();
  EXPECT_EQ(seed->view(), legacy);
  EXPECT_EQ(ReadFile(MachineSeedPath(data_)), legacy);
  EXPECT_EQ(ModeOf(MachineSeedPath(data_)), 0600);
  EXPECT_TRUE(fs::exists(LegacyMachineSeedPath(data_)));
}

TEST_F(SeedTest, WrongSizeIsNeverReplaced) {
  for (std::size_t n : {31u, 33u}) {
    SCOPED_TRACE(n);
    WriteFile(MachineSeedPath(data_), std::string(n, 's'));
    for (int call = 0; call < 2; ++call) {
      auto seed = EnsureMachineSeed(data_);
      ASSERT_FALSE(seed.has_value());
      EXPECT_NE(seed.error().Text().find(fmt::format("is {} bytes, want 32", n)), std::string::npos)
          << seed.error().Text();
    }
    EXPECT_EQ(ReadFile(MachineSeedPath(data_)), std::string(n, 's'));
  }
}

TEST_F(SeedTest, EmptyActiveSeedRecoversFromLegacy) {
  WriteFile(MachineSeedPath(data_), "");
  WriteFile(LegacyMachineSeedPath(data_), std::string(32, 'L'));
  auto seed = ReadMachineSeed(data_);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->view(), std::string(32, 'L'));
  EXPECT_NE(warnings_.text().find("Recovering from the legacy seed at " + LegacyMachineSeedPath(data_)),
            std::string::npos)
      << warnings_.text();
  EXPECT_EQ(ReadFile(MachineSeedPath(data_)), "");
}

TEST_F(SeedTest, LinkedSeedIsRefusedAndNotRegenerated) {
  WriteFile(env_.Path("elsewhere"), std::string(32, 'x'));
  fs::create_directories(data_);
  fs::create_symlink(env_.Path("elsewhere"), MachineSeedPath(data_));
  auto seed = EnsureMachineSeed(data_);
  ASSERT_FALSE(seed.has_value());
  EXPECT_TRUE(fs::is_symlink(MachineSeedPath(data_)));
}

TEST_F(SeedTest, TwoDifferentSeedsWarnAndUseActive) {
  WriteFile(MachineSeedPath(data_), std::string(32, 'A'));
  WriteFile(LegacyMachineSeedPath(data_), std::string(32, 'B'));
  auto seed = ReadMachineSeed(data_);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->view(), std::string(32, 'A'));
  EXPECT_TRUE(warnings_.text().starts_with("WARNING: two DIFFERENT machine seeds exist —\n  active: ")) << warnings_.text();
}

TEST_F(SeedTest, SealedFileFormatAndFailures) {
  auto key = DeriveEncryptionKey(data_);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  ASSERT_EQ(key->size(), 32u);
  std::string path = data_ + "/ca/tovra-ca.key.enc";
  fs::create_directories(data_ + "/ca");
  std::string plain = "-----BEGIN EC PRIVATE KEY-----\nabc\n-----END EC PRIVATE KEY-----\n";
  ASSERT_TRUE(EncryptAndWrite(path, plain, key->view()).has_value());
  std::string first = ReadFile(path);
  EXPECT_EQ(first.size(), plain.size() + 28);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ReadAndDecrypt(path, key->view()).value().view(), plain);
  ASSERT_TRUE(EncryptAndWrite(path, plain, key->view()).has_value());
  EXPECT_NE(ReadFile(path), first);  // a fresh nonce

  std::string other(32, 'o');
  auto wrong = ReadAndDecrypt(path, other);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Text().starts_with("decrypt failed: ")) << wrong.error().Text();
  WriteFile(path, std::string(11, 'x'));
  EXPECT_EQ(ReadAndDecrypt(path, key->view()).error().Text(), "encrypted CA key file is too short");
  // The key is derived from the seed: the same seed gives the same key.
  EXPECT_TRUE(DeriveEncryptionKey(data_).value() == *key);
}

}  // namespace
}  // namespace tovra::crypto
