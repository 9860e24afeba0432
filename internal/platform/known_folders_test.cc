#include "internal/platform/known_folders.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::platform {
namespace {

struct FolderCase {
  std::string env;
  std::function<std::string()> read;
  std::string fallback;
};

TEST(KnownFolders, EnvironmentThenFallback) {
  const std::vector<FolderCase> cases = {
      {"ProgramData", ProgramDataFolder, "/var/lib"},
      {"ProgramFiles", ProgramFilesFolder, "/opt"},
      {"TOVRA_USER_PROFILES", UserProfilesFolder, "/home"},
  };
  for (const auto& c : cases) {
    testutil::TempEnv env;
    const std::string dir = env.Path("x y").string();
    env.SetEnv(c.env, dir);
    EXPECT_EQ(c.read(), dir) << c.env;
    env.SetEnv(c.env, "");
    EXPECT_EQ(c.read(), c.fallback) << c.env;
    env.UnsetEnv(c.env);
    EXPECT_EQ(c.read(), c.fallback) << c.env;
    // Read on every call: a later change is seen.
    env.SetEnv(c.env, "/elsewhere");
    EXPECT_EQ(c.read(), "/elsewhere") << c.env;
  }
}

TEST(KnownFolders, TempEnvPointsIntoItsFolder) {
  testutil::TempEnv env;
  EXPECT_EQ(ProgramDataFolder(), env.Path("ProgramData").string());
  EXPECT_EQ(ProgramFilesFolder(), env.Path("ProgramFiles").string());
  EXPECT_EQ(UserProfilesFolder(), env.Path("profiles").string());
}

}  // namespace
}  // namespace tovra::platform
