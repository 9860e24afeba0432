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
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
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
