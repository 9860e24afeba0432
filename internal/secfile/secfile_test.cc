#include "internal/secfile/secfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/platform/access_list.h"
#include "internal/testutil/temp_env.h"

namespace tovra::secfile {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

mode_t ModeOf(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(SecfileTest, SecureGivesOwnerOnlyFileModes) {
  testutil::TempEnv env;
  const fs::path f = env.Path("token");
  testutil::WriteFile(f, "t");
  fs::permissions(f, fs::perms(0644));
  ASSERT_TRUE(Secure(f.string()).has_value());
  EXPECT_EQ(ModeOf(f), 0600u);
  EXPECT_EQ(testutil::ReadFile(f), "t");
}

TEST(SecfileTest, SecureDirReachesExistingChildren) {
  testutil::TempEnv env;
  const fs::path d = env.Path("keys");
  testutil::WriteFile(d / "a.key", "a");
  testutil::WriteFile(d / "sub/b.key", "b");
  for (const fs::path& p : {d, d / "sub"}) fs::permissions(p, fs::perms(0755));
  for (const fs::path& p : {d / "a.key", d / "sub/b.key"}) fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(SecureDir(d.string()).has_value());
  EXPECT_EQ(ModeOf(d), 0700u);
  EXPECT_EQ(ModeOf(d / "sub"), 0700u);
  EXPECT_EQ(ModeOf(d / "a.key"), 0600u);
  EXPECT_EQ(ModeOf(d / "sub/b.key"), 0600u);
}

TEST(SecfileTest, Failures) {
  testutil::TempEnv env;
  const fs::path f = env.Path("f");
  testutil::WriteFile(f, "x");
  fs::permissions(f, fs::perms(0644));

  auto bad = ApplyDACL(f.string(), "D:P(A;;FA;;;SY");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), StartsWith("secfile: parse SDDL: invalid SDDL text: "));
  EXPECT_TRUE(Is(bad.error(), platform::kErrInvalidSddl));
  EXPECT_EQ(ModeOf(f), 0644u);

  auto no_dacl = ApplyDACL(f.string(), "O:SY");
  ASSERT_FALSE(no_dacl.has_value());
  EXPECT_EQ(no_dacl.error().Text(),
            "secfile: extract DACL: The object identifier does not represent a valid object.");
  EXPECT_EQ(ModeOf(f), 0644u);

  auto missing = Secure(env.Path("missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), StartsWith("secfile: set DACL on " + env.Path("missing").string() + ": "));
  EXPECT_TRUE(IsNotExist(missing.error()));

  fs::create_symlink(f, env.Path("link"));
  auto link = Secure(env.Path("link").string());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(ModeOf(f), 0644u);
}

}  // namespace
}  // namespace tovra::secfile
