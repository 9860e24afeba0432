#include "internal/paths/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/testutil/temp_env.h"

namespace tovra::paths {
namespace {

TEST(FilepathTest, Clean) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/..", "abc"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"/abc/../..", "/"},
      {"/..", "/"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/usr/local/bin", "/usr/local/bin"},
      {"/usr/local/bin/", "/usr/local/bin"},
      {"a/b/.", "a/b"},
      {"a/b/..", "a"},
      {"./a", "a"},
      {"../a", "../a"},
      {".a/..b/c.", ".a/..b/c."},
      {"/...", "/..."},
      {"a//", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

// Every path of up to six bytes over the bytes that matter to cleaning
// gives a clean path: "." alone, or elements that are neither empty nor "."
// with ".." only as the leading run of a relative path, and no trailing
// slash; cleaning it again changes nothing.
TEST(FilepathTest, CleanGivesACleanPathForEveryShortPath) {
  const std::string alphabet = "/.a";
  std::vector<std::string> paths = {""};
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (paths[k].size() == 6) continue;
    for (char c : alphabet) paths.push_back(paths[k] + c);
  }
  for (const std::string& p : paths) {
    const std::string once = Clean(p);
    EXPECT_EQ(Clean(once), once) << p;
    if (once == "." || once == "/") continue;
    const bool rooted = once.front() == '/';
    std::string_view rest = std::string_view(once).substr(rooted ? 1 : 0);
    bool leading = !rooted;
    while (true) {
      const std::size_t slash = rest.find('/');
      const std::string_view elem = rest.substr(0, slash);
      EXPECT_FALSE(elem.empty() || elem == ".") << p << " -> " << once;
      if (elem == "..") {
        EXPECT_TRUE(leading) << p << " -> " << once;
      } else {
        leading = false;
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
}

TEST(FilepathTest, JoinDirBase) {
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"/a/", "/b/", "c/"}), "/a/b/c");
  EXPECT_EQ(Join({"/a", "../b"}), "/b");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("/a/b/"), "/a/b");
  EXPECT_EQ(Dir("a"), ".");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Base("/a/b.json"), "b.json");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("///"), "/");
}

TEST(FilepathTest, Abs) {
  testutil::TempEnv env;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(env.root().c_str()), 0);
  auto abs = Abs("x/../y");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, (env.root() / "y").string());
  EXPECT_EQ(*Abs("/p//q/"), "/p/q");
}

}  // namespace
}  // namespace tovra::paths
