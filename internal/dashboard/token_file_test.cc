#include "internal/dashboard/token_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::dashboard {
namespace {

namespace fs = std::filesystem;

bool IsHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(LoadOrCreateToken, FileContents) {
  struct Case {
    std::string name;
    std::string content;  // what the file holds before the start
    std::string want;     // the token; "" means a new one
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"white space only", " \n\t\n", ""},
      {"short text and a newline", "abc\n", "abc"},
      {"padded", "  tok en  \n", "tok en"},
      {"over the cap", std::string(kTokenFileCap + 1, 'x'), ""},
  };
  for (const Case& c : cases) {
    testutil::TempEnv env;
    const fs::path dir = env.Path("data");
    testutil::WriteFile(dir / "dashboard-token", c.content);
    std::ostringstream err;
    auto token = LoadOrCreateToken(dir.string(), err);
    ASSERT_TRUE(token) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(IsHex64(*token)) << c.name << ": " << *token;
      EXPECT_EQ(testutil::ReadFile(dir / "dashboard-token"), *token + "\n") << c.name;
      struct stat st {};
      ASSERT_EQ(::stat((dir / "dashboard-token").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
      EXPECT_NE(err.str().find("Dashboard API token generated: "), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(*token, c.want) << c.name;
      EXPECT_EQ(testutil::ReadFile(dir / "dashboard-token"), c.content) << c.name;
      EXPECT_TRUE(err.str().empty()) << c.name;
    }
  }
}

TEST(LoadOrCreateToken, ALinkIsNeitherReadNorWrittenThrough) {
  testutil::TempEnv env;
  const fs::path dir = env.Path("data");
  const fs::path target = env.Path("elsewhere/secret");
  testutil::WriteFile(target, "planted-token\n");
  fs::create_directories(dir);
  fs::create_symlink(target, dir / "dashboard-token");
  std::ostringstream err;
  auto token = LoadOrCreateToken(dir.string(), err);
  ASSERT_TRUE(token);
  EXPECT_NE(*token, "planted-token");
  EXPECT_TRUE(IsHex64(*token));
  EXPECT_EQ(testutil::ReadFile(target), "planted-token\n");
}

TEST(LoadOrCreateToken, AFIFOIsNotReadAndDoesNotBlock) {
  testutil::TempEnv env;
  const fs::path dir = env.Path("data");
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "dashboard-token").c_str(), 0600), 0);
  std::ostringstream err;
  auto token = LoadOrCreateToken(dir.string(), err);
  ASSERT_TRUE(token);
  EXPECT_TRUE(IsHex64(*token));
  auto again = ReadTokenFile((dir / "dashboard-token").string());
  // Replaced by the atomic writer with a regular file holding the token.
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *token);
}

TEST(LoadOrCreateToken, MissingFileGetsANewToken) {
  testutil::TempEnv env;
  const fs::path dir = env.Path("data");
  std::ostringstream err;
  auto first = LoadOrCreateToken(dir.string(), err);
  ASSERT_TRUE(first);
  auto second = LoadOrCreateToken(dir.string(), err);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace tovra::dashboard
