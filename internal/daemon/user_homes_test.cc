#include "internal/daemon/user_homes.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

TEST(UserHomesTest, ValidUserName) {
  for (std::string ok : {"user1", "j.doe", "a_b-c", "John Smith", "x"}) EXPECT_TRUE(ValidUserName(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", ".hidden", "-rf", "a/b", "..\\x", "a:b", std::string("a\0b", 3),
                          std::string("a\nb"), std::string(65, 'u')}) {
    EXPECT_FALSE(ValidUserName(bad)) << bad;
  }
}

TEST(UserHomesTest, PlausibleHome) {
  for (std::string yes : {"/home/user1", "/home/user2/", "/srv/x/y"}) EXPECT_TRUE(PlausibleHome(yes)) << yes;
  for (std::string no : {"/", "/none", "/dev/null", "/var/empty", "/nonexistent", "/usr/bin/false", "/root",
                         "/root/", "home/user", ""}) {
    EXPECT_FALSE(PlausibleHome(no)) << no;
  }
}

TEST(UserHomesTest, ProfileHomesSkipsSystemFoldersAndUnsafeNames) {
  const UserHomes h = ProfileHomes("/profiles", {"Public", "Default User", ".hidden", "user1", "  user2 ", "ALL USERS",
                                                 "desktop.ini", "", "..", "-x", "bad\nname", "user1"});
  EXPECT_THAT(h, ElementsAre(Pair("user1", "/profiles/user1"), Pair("user2", "/profiles/user2")));
  EXPECT_TRUE(ProfileHomes("", {"user1"}).empty());
}

TEST(UserHomesTest, EnumerateListsFoldersOnly) {
  testutil::TempEnv env;
  paths::ResetCacheForTest();
  const auto root = env.Path("profiles");
  env.SetEnv("TOVRA_USER_PROFILES", root.string());
  paths::ResetCacheForTest();
  for (std::string d : {"Public", "Default User", ".hidden", "user1", "zed"}) std::filesystem::create_directories(root / d);
  testutil::WriteFile(root / "notes.txt", "x");
  std::filesystem::create_directory_symlink(root / "user1", root / "linked");
  const UserHomes h = EnumerateUserHomes();
  EXPECT_THAT(h, ElementsAre(Pair("user1", (root / "user1").string()), Pair("zed", (root / "zed").string())));

  env.SetEnv("TOVRA_USER_PROFILES", env.Path("absent").string());
  paths::ResetCacheForTest();
  EXPECT_TRUE(EnumerateUserHomes().empty());
  paths::ResetCacheForTest();
}

TEST(UserHomesTest, ReadPasswdHomes) {
  testutil::TempEnv env;
  const auto path = env.Path("passwd");
  testutil::WriteFile(path,
                      "# comment\n"
                      "\n"
                      "root:x:0:0:root:/root:/bin/bash\n"
                      "short:x:1:1:/home/short\n"
                      "  user1:x:1000:1000:User One:/home/user1:/bin/sh  \n"
                      "user2:x:1001:1001::/home/user2/:/bin/sh\n"
                      "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n"
                      "../evil:x:1002:1002::/home/evil:/bin/sh\n"
                      ":x:1003:1003::/home/empty:/bin/sh\n" +
                          std::string(70 * 1024, 'L') +
                          "\n"
                          "late:x:1004:1004::/home/late:/bin/sh\n");
  EXPECT_THAT(ReadPasswdHomes(path.string()),
              ElementsAre(Pair("user1", "/home/user1"), Pair("user2", "/home/user2")));
  EXPECT_TRUE(ReadPasswdHomes(env.Path("missing").string()).empty());
}

TEST(UserHomesTest, InstallLogsTheCountOrAnEmptyWarning) {
  testutil::TempEnv env;
  auto capture = std::make_shared<log::CaptureWriter>();
  log::SetWriter(capture);
  const auto root = env.Path("profiles");
  std::filesystem::create_directories(root / "user1");
  env.SetEnv("TOVRA_USER_PROFILES", root.string());
  paths::ResetCacheForTest();
  UserHomes got;
  InstallUserHomes([&](UserHomes h) { got = std::move(h); });
  EXPECT_EQ(got.at("user1"), (root / "user1").string());
  std::string all;
  for (const auto& w : capture->Writes()) all += w;
  EXPECT_THAT(all, HasSubstr("tovra:info user-home table resolved: " + std::to_string(got.size()) +
                             " users (source: the user-profiles directory)"));
  log::SetWriter(nullptr);
  paths::ResetCacheForTest();
}

}  // namespace
}  // namespace tovra::daemon
