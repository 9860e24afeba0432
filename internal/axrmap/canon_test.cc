#include "internal/axrmap/canon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::axrmap {
namespace {

namespace fs = std::filesystem;

TEST(CanonPath, HomeAndWindowsForms) {
  testutil::TempEnv env;
  SetUserHomes({{"alice", "/home/alice/"}, {"", "/x"}, {"bob", ""}});
  struct Case {
    std::string path, cwd, home, want;
  };
  const std::vector<Case> cases = {
      {"~", "/w", "/home/dev", "/home/dev"},
      {"~/", "/w", "/home/dev", "/home/dev"},
      {"~/.ssh", "/w", "/home/dev/", "/home/dev/.ssh"},
      {"~alice/notes", "/w", "/home/dev", "/home/alice/notes"},
      {"~ghost/x", "/w", "/home/dev", "/~ghost/x"},
      {"~_svc/x", "/w", "/home/dev", "/~_svc/x"},
      {"~guest", "/w", "/home/dev", "/~guest"},
      {"~bob/x", "/w", "/home/dev", "/~bob/x"},
      {"\\\\?\\C:\\Work\\a.txt", "/w", "", "C:/Work/a.txt"},
      {"C:\\Work\\a.txt", "/w", "", "C:/Work/a.txt"},
      {"c:/Work/./a.txt", "/w", "", "c:/Work/a.txt"},
      {"C:\\Users\\dev\\..\\x", "/w", "", "C:/Users/x"},
      {"C:Work", "/w", "", "/w/C:Work"},
      {"\\\\?\\UNC\\srv\\share\\x", "/w", "", "/srv/share/x"},
      {"\\\\host\\share\\f", "/w", "", "/host/share/f"},
      {"/private/var/tmp/x", "/", "", "/var/tmp/x"},
      {"/System/Volumes/Data/Users/dev", "/", "", "/Users/dev"},
      {"/System/Volumes/Data/private/etc/hosts", "/", "", "/etc/hosts"},
      {"/private", "/", "", "/"},
      {"rel/a", "", "", "/rel/a"},
      {"a/../b", "/w", "", "/w/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonPath(c.path, c.cwd, c.home), c.want) << c.path;
  SetUserHomes({});
  EXPECT_EQ(CanonPath("~alice/notes", "/w", "/home/dev"), "/~alice/notes");
}

TEST(CanonPath, NoHomeLeavesTildeRelative) {
  testutil::TempEnv env;
  env.SetEnv("HOME", "");
  // With no home from the environment the account's home may still be
  // known; only check the no-home shape when it is not.
  if (HomeDir().empty()) EXPECT_EQ(CanonPath("~", "/w", ""), "/w/~");
  EXPECT_EQ(detail::ExpandUser("~/x", "/"), "~/x");  // a home of only slashes
}

TEST(CanonPath, LinksMissingParentsAndLongPaths) {
  testutil::TempEnv env;
  const fs::path real = fs::canonical(env.root());
  fs::create_directories(real / "real/sub");
  fs::create_directory_symlink(real / "real", real / "link");
  fs::create_symlink(real / "real/sub", real / "real/sublink");
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"link/sub/f.txt", "real/sub/f.txt"},
      {"real/sub/f.txt", "real/sub/f.txt"},
      // A last element that is itself a link resolves too, below a folder
      // reached through a link or not.
      {"link/sublink", "real/sub"},
      {"real/sublink", "real/sub"},
      {"real//./sub/../sublink/g", "real/sub/g"},
      // Missing parents: the deepest existing ancestor resolves, the rest stays.
      {"link/no/such/f", "real/no/such/f"},
  };
  // The first round fills the folder cache, the second answers from it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(CanonPath((real / c.path).string(), "/", ""), (real / c.want).string()) << c.path << " " << round;
    }
  }
  // Over 4096 bytes: the tail after the cut stays unresolved.
  std::string long_path = (real / "link").string();
  const std::string elem = "/" + std::string(200, 'x');
  while (long_path.size() < 4200) long_path += elem;
  const std::string got = CanonPath(long_path, "/", "");
  EXPECT_TRUE(got.starts_with((real / "real").string())) << got.substr(0, 80);
  EXPECT_TRUE(got.ends_with(elem));
}

TEST(CanonPath, CacheResetsAtCapacity) {
  testutil::TempEnv env;
  const fs::path real = fs::canonical(env.root());
  fs::create_directories(real / "d");
  for (int i = 0; i < 4100; ++i) {
    const std::string p = (real / "d" / ("n" + std::to_string(i)) / "f").string();
    EXPECT_EQ(CanonPath(p, "/", ""), p);
    ASSERT_LE(detail::RealpathCacheSize(), 4096u);
  }
  // A folder replaced by a link is seen again through its new metadata.
  fs::create_directories(real / "target");
  const fs::path moving = real / "moving";
  fs::create_directory(moving);
  EXPECT_EQ(CanonPath((moving / "f").string(), "/", ""), (moving / "f").string());
  fs::remove(moving);
  fs::create_directory_symlink(real / "target", moving);
  EXPECT_EQ(CanonPath((moving / "f").string(), "/", ""), (real / "target/f").string());
}

TEST(Under, CaseAndBoundaries) {
  struct Case {
    std::string path, root;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/Users/Dev/x", "/users/dev/", true}, {"/users/devx", "/users/dev", false},
      {"/a", "/", false},                    {"/users/dev", "/users/dev", true},
      {"/x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Under(c.path, c.root), c.want) << c.path << " in " << c.root;
}

TEST(EffectiveHome, Table) {
  SetUserHomes({{"carol", "/srv/people/carol"}});
  struct Case {
    std::string path, home, want;
  };
  const std::vector<Case> cases = {
      {"/home/bob/.aws/credentials", "/home/dev", "/home/bob"},
      {"/home/dev/.ssh/id_rsa", "/home/dev/", "/home/dev"},
      {"/home/.cache/x", "/home/dev", ""},
      {"/Users/Shared/x", "", ""},
      {"/srv/people/carol/.ssh/id_rsa", "", "/srv/people/carol"},
      {"/System/Volumes/Data/Users/eve/x", "", "/System/Volumes/Data/Users/eve"},
  };
  for (const auto& c : cases) EXPECT_EQ(EffectiveHome(c.path, c.home), c.want) << c.path;
  SetUserHomes({});
}

}  // namespace
}  // namespace tovra::axrmap
