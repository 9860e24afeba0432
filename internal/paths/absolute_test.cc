#include "internal/paths/absolute.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testutil/temp_env.h"

namespace tovra::paths {
namespace {

namespace fs = std::filesystem;

// A temporary tree: D/home/.ssh, D/work (the working folder) with links into
// it, D/real/sub, and an account file naming two accounts.
struct Tree {
  testutil::TempEnv env;
  std::string d, home, work, accounts;
  Tree() {
    d = fs::canonical(env.root()).string();
    home = d + "/home";
    work = d + "/work";
    accounts = d + "/passwd";
    fs::create_directories(home + "/.ssh");
    fs::create_directories(work);
    fs::create_directories(d + "/real/sub");
    testutil::WriteFile(work + "/file.txt", "x");
    fs::create_symlink(home + "/.ssh", work + "/sshlink");
    fs::create_symlink("../real/sub", work + "/sublink");
    fs::create_symlink("loop2", work + "/loop1");
    fs::create_symlink("loop1", work + "/loop2");
    fs::create_symlink(d + "/nowhere/deeper", work + "/dangling");
    fs::create_symlink("sublink", work + "/chain");
    testutil::WriteFile(accounts, "+nis::0:0:::\nroot:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000:Alice:" + d +
                                      "/alice:/bin/sh\nrel:x:1001:1001::home/rel:/bin/sh\n");
  }
};

TEST(AbsolutePathTest, MakesDeclaredPathsAbsoluteAndReal) {
  Tree t;
  struct Case {
    std::string path, cwd, home, want;
  };
  const std::string& w = t.work;
  const std::vector<Case> cases = {
      {"out.txt", w, t.home, w + "/out.txt"},
      {"./a/../out.txt", w, t.home, w + "/out.txt"},
      {"~", w, t.home, t.home},
      {"~/", w, t.home + "/", t.home},
      {"~/.ssh/authorized_keys", w, t.home, t.home + "/.ssh/authorized_keys"},
      {"~alice/.ssh/k", w, t.home, t.d + "/alice/.ssh/k"},
      {"~alice", w, t.home, t.d + "/alice"},
      // An account the file does not hold, one whose home is not absolute,
      // and a home that is unknown: kept as given.
      {"~bob/.ssh/k", w, t.home, "~bob/.ssh/k"},
      {"~rel/x", w, t.home, "~rel/x"},
      {"~/.ssh/k", w, "", "~/.ssh/k"},
      {"~/.ssh/k", w, "home", "~/.ssh/k"},
      {"../home/.ssh/new_key", w, t.home, t.home + "/.ssh/new_key"},
      {"sshlink/new_key", w, t.home, t.home + "/.ssh/new_key"},
      {w + "/sshlink", "", "", t.home + "/.ssh"},
      // A link to a folder, with a missing leaf, and ".." applied to the
      // link's target.
      {"sublink/missing/leaf", w, t.home, t.d + "/real/sub/missing/leaf"},
      {"sublink/../x", w, t.home, t.d + "/real/x"},
      {"chain/y", w, t.home, t.d + "/real/sub/y"},
      // A link to nothing names where the write would land.
      {"dangling/f", w, t.home, t.d + "/nowhere/deeper/f"},
      // Lookups resume once ".." climbs back out of a missing part.
      {"gone/../sshlink/k", w, t.home, t.home + "/.ssh/k"},
      {"file.txt/x", w, t.home, w + "/file.txt/x"},
      // A loop stays as written, and so does what follows it.
      {"loop1/x", w, t.home, w + "/loop1/x"},
      {"loop2/../sshlink/z", w, t.home, w + "/sshlink/z"},
      {"sublink/../../work/loop1/x", w, t.home, w + "/loop1/x"},
      // No working folder (or one that is not absolute): kept as given.
      {"out.txt", "", t.home, "out.txt"},
      {"out.txt", "work", t.home, "out.txt"},
      {"", w, t.home, ""},
      {t.home, w, t.home, t.home},
      {w + "/./a//b/", "", "", w + "/a/b"},
      {t.d + "/none/a/b/../c/d", w, t.home, t.d + "/none/a/c/d"},
      {"/..", w, t.home, "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeAbsolute(c.path, c.cwd, c.home, t.accounts), c.want)
        << "path " << c.path << " cwd " << c.cwd << " home " << c.home;
  }
}

TEST(AbsolutePathTest, LocalAccountHome) {
  Tree t;
  EXPECT_EQ(LocalAccountHome("alice", t.accounts), t.d + "/alice");
  EXPECT_EQ(LocalAccountHome("root", t.accounts), "/root");
  EXPECT_EQ(LocalAccountHome("nis", t.accounts), "") << "name-service lines are not read";
  EXPECT_EQ(LocalAccountHome("rel", t.accounts), "");
  EXPECT_EQ(LocalAccountHome("", t.accounts), "");
  EXPECT_EQ(LocalAccountHome("alice:x", t.accounts), "");
  EXPECT_EQ(LocalAccountHome("alice", t.d + "/no-such-file"), "");
}

TEST(AbsolutePathTest, LongLinkChainsStopAtTheKernelsBound) {
  Tree t;
  // link0 -> link1 -> ... -> link40 -> real/sub: 41 links in one lookup.
  fs::create_symlink(t.d + "/real/sub", t.work + "/link40");
  for (int i = 39; i >= 0; --i) {
    fs::create_symlink("link" + std::to_string(i + 1), t.work + "/link" + std::to_string(i));
  }
  EXPECT_EQ(MakeAbsolute("link1/f", t.work, t.home, t.accounts), t.d + "/real/sub/f");
  EXPECT_EQ(MakeAbsolute("link0/f", t.work, t.home, t.accounts), t.work + "/link0/f");
}

}  // namespace
}  // namespace tovra::paths
