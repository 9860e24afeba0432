#include "internal/platform/login_records.h"

#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::platform {
namespace {

std::string Record(short type, const std::string& user) {
  utmp u{};
  u.ut_type = type;
  std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
  return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

TEST(LoggedInUsers, UserProcessEntriesOnly) {
  testutil::TempEnv env;
  const std::string full_name(sizeof(utmp{}.ut_user), 'u');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"users and other entries",
       Record(BOOT_TIME, "reboot") + Record(USER_PROCESS, "alice") + Record(LOGIN_PROCESS, "LOGIN") +
           Record(DEAD_PROCESS, "bob") + Record(USER_PROCESS, "carol"),
       {"alice", "carol"}},
      {"a name filling its field", Record(USER_PROCESS, full_name), {full_name}},
      {"a partial record at the end", Record(USER_PROCESS, "alice") + Record(USER_PROCESS, "dave").substr(0, 100),
       {"alice"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = env.Path("utmp");
    testutil::WriteFile(path, c.bytes);
    auto users = LoggedInUsers(path.string());
    ASSERT_TRUE(users) << users.error().Text();
    EXPECT_EQ(*users, c.want);
  }
}

TEST(LoggedInUsers, RefusesLinksOtherFilesAndLargeOnes) {
  testutil::TempEnv env;
  const auto real = env.Path("utmp");
  testutil::WriteFile(real, Record(USER_PROCESS, "alice"));
  std::filesystem::create_symlink(real, env.Path("link"));
  EXPECT_FALSE(LoggedInUsers(env.Path("link").string()));
  EXPECT_FALSE(LoggedInUsers(env.root().string()));
  auto missing = LoggedInUsers(env.Path("none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  testutil::WriteFile(env.Path("big"), std::string(kLoginRecordsCap + 1, '\0'));
  auto big = LoggedInUsers(env.Path("big").string());
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("larger than 4194304 bytes"), std::string::npos) << big.error().Text();
}

}  // namespace
}  // namespace tovra::platform
