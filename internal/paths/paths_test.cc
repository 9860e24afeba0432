#include "internal/paths/paths.h"

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::paths {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCacheForTest(); }
  void TearDown() override { ResetCacheForTest(); }
  testutil::TempEnv env_;
};

TEST_F(PathsTest, FoldersFollowTheKnownFolders) {
  const std::string pd = env_.Path("ProgramData").string();
  const std::string pf = env_.Path("ProgramFiles").string();
  const std::string up = env_.Path("profiles").string();
  env_.UnsetEnv("TOVRA_LOG_FILE");
  EXPECT_EQ(ProgramDataRoot(), pd + "/Tovra");
  EXPECT_EQ(LogDir(), pd + "/Tovra/logs");
  EXPECT_EQ(LogFile(), pd + "/Tovra/logs/tovra.log");
  EXPECT_EQ(SystemDataDir(), pd + "/Tovra/data");
  EXPECT_EQ(ConfigDir(), pd + "/Tovra/config");
  EXPECT_EQ(ProgramFilesTovraDir(), pf + "/Tovra");
  EXPECT_EQ(TovraHookBinary(), pf + "/Tovra/tovra-hook");
  EXPECT_EQ(UserProfilesRoot(), up);
  EXPECT_EQ(ClaudeCodeManagedSettingsDir(), pf + "/ClaudeCode");
  EXPECT_EQ(TovraClaudeManagedDropIn(), pf + "/ClaudeCode/managed-settings.d/10-tovra-trust.json");
}

TEST_F(PathsTest, UncleanKnownFolderIsCleanedOnJoin) {
  env_.SetEnv("ProgramData", env_.Path("ProgramData").string() + "//./");
  EXPECT_EQ(SystemDataDir(), env_.Path("ProgramData").string() + "/Tovra/data");
}

TEST_F(PathsTest, UnsetKnownFoldersFallBack) {
  env_.UnsetEnv("ProgramData");
  env_.UnsetEnv("ProgramFiles");
  env_.UnsetEnv("TOVRA_USER_PROFILES");
  EXPECT_EQ(SystemDataDir(), "/var/lib/Tovra/data");
  EXPECT_EQ(TovraHookBinary(), "/opt/Tovra/tovra-hook");
  EXPECT_EQ(UserProfilesRoot(), "/home");
  env_.UnsetEnv("TOVRA_CLAUDE_MANAGED_DIR");
  EXPECT_EQ(ClaudeCodeManagedSettingsDir(), "/etc/claude-code");
  EXPECT_EQ(TovraClaudeManagedDropIn(), "/etc/claude-code/managed-settings.d/10-tovra-trust.json");
  env_.SetEnv("ProgramData", "");
  ResetCacheForTest();
  EXPECT_EQ(LogDir(), "/var/lib/Tovra/logs");
}

TEST_F(PathsTest, LogFileOverride) {
  const std::string def = env_.Path("ProgramData").string() + "/Tovra/logs/tovra.log";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", def},
      {"/tmp/x//y.log", "/tmp/x//y.log"},
      {"relative.log", "relative.log"},
  };
  for (const auto& [value, want] : cases) {
    env_.SetEnv("TOVRA_LOG_FILE", value);
    EXPECT_EQ(LogFile(), want) << value;
  }
  env_.UnsetEnv("TOVRA_LOG_FILE");
  EXPECT_EQ(LogFile(), def);
}

TEST_F(PathsTest, CachedFoldersKeepTheirFirstAnswer) {
  const std::string pf = env_.Path("ProgramFiles").string();
  EXPECT_EQ(ProgramFilesTovraDir(), pf + "/Tovra");
  EXPECT_EQ(ClaudeCodeManagedSettingsDir(), pf + "/ClaudeCode");
  EXPECT_EQ(ProgramDataRoot(), env_.Path("ProgramData").string() + "/Tovra");
  env_.SetEnv("ProgramFiles", env_.Path("other").string());
  env_.SetEnv("ProgramData", env_.Path("other").string());
  env_.SetEnv("TOVRA_CLAUDE_MANAGED_DIR", env_.Path("other").string() + "//claude-code/");
  // The managed-settings folder is asked anew; the product folders are cached.
  EXPECT_EQ(ClaudeCodeManagedSettingsDir(), env_.Path("other").string() + "/claude-code");
  EXPECT_EQ(TovraClaudeManagedDropIn(),
            env_.Path("other").string() + "/claude-code/managed-settings.d/10-tovra-trust.json");
  EXPECT_EQ(ProgramFilesTovraDir(), pf + "/Tovra");
  EXPECT_EQ(TovraHookBinary(), pf + "/Tovra/tovra-hook");
  EXPECT_EQ(ProgramDataRoot(), env_.Path("ProgramData").string() + "/Tovra");
}

}  // namespace
}  // namespace tovra::paths
