#include "internal/risk/resolved_paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/temp_env.h"

namespace tovra::risk {
namespace {

namespace fs = std::filesystem;

class ResolvedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(env_.root()).string();
    testutil::WriteFile(env_.Path("home/.ssh/id_rsa"), "key");
    testutil::WriteFile(env_.Path("project/plain.txt"), "x");
    fs::create_symlink(root_ + "/home/.ssh/id_rsa", root_ + "/project/link1");
    fs::create_symlink("../home/.ssh/id_rsa", root_ + "/project/link2");
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  testutil::TempEnv env_;
  std::string root_;
};

TEST_F(ResolvedPathsTest, Augment) {
  const std::string key = P("home/.ssh/id_rsa");
  struct Case {
    std::string name;
    std::string args;
    std::string want;  // empty: unchanged
  };
  const std::vector<Case> cases = {
      {"link to key", R"({"z":1,"file_path":")" + P("project/link1") + "\"}",
       R"({"_resolved_paths":[")" + key + R"("],"file_path":")" + P("project/link1") + R"(","z":1})"},
      {"plain file adds nothing", R"({"file_path":  ")" + P("project/plain.txt") + "\"}", ""},
      {"two links one target", R"({"paths":[")" + P("project/link1") + "\",\"" + P("project/link2") + "\"]}",
       R"({"_resolved_paths":[")" + key + R"("],"paths":[")" + P("project/link1") + "\",\"" +
           P("project/link2") + "\"]}"},
      {"nested target in list element",
       R"({"edits":[{"target":")" + P("project/link2") + "\"}]}",
       R"({"_resolved_paths":[")" + key + R"("],"edits":[{"target":")" + P("project/link2") + "\"}]}"},
      {"already augmented", R"({"file_path":")" + P("project/link1") + R"(","_resolved_paths":[]})", ""},
      {"missing path", R"({"file_path":")" + P("project/none") + "\"}", ""},
      {"not an object", "[1]", ""},
      {"empty", "", ""},
      {"html escaped on re-encode",
       R"({"file_path":")" + P("project/link1") + R"(","note":"<a&b>"})",
       R"({"_resolved_paths":[")" + key + R"("],"file_path":")" + P("project/link1") +
           R"(","note":"\u003ca\u0026b\u003e"})"},
  };
  for (const auto& c : cases) {
    const std::string want = c.want.empty() ? c.args : c.want;
    EXPECT_EQ(AugmentArgsWithResolvedPaths(c.args), want) << c.name;
  }
}

TEST_F(ResolvedPathsTest, DepthLimits) {
  auto nest = [&](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "{\"a\":";
      close += "}";
    }
    return open + "{\"file_path\":\"" + P("project/link1") + "\"}" + close;
  };
  // Six levels below the top: walked; seven: not.
  EXPECT_NE(AugmentArgsWithResolvedPaths(nest(6)), nest(6));
  EXPECT_EQ(AugmentArgsWithResolvedPaths(nest(7)), nest(7));
}

TEST_F(ResolvedPathsTest, TooLargeUnchanged) {
  std::string args = R"({"file_path":")" + P("project/link1") + R"(","pad":")";
  args += std::string(65537 - args.size() - 2, 'a') + "\"}";
  ASSERT_EQ(args.size(), 65537u);
  EXPECT_EQ(AugmentArgsWithResolvedPaths(args), args);
}

TEST(StripResolvedPathsTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "{}"},
      {"[1]", "{}"},
      {"not json", "{}"},
      {R"({ "b":1, "a":2 })", R"({ "b":1, "a":2 })"},
      {R"({"b":1,"_resolved_paths":"anything","a":"<"})", R"({"a":"\u003c","b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripResolvedPaths(c.in), c.want) << c.in;
}

TEST(SameResolvedPathTest, Cases) {
  struct Case {
    std::string path, resolved;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true},       {"/a//b/./c/..", "/a/b", true}, {"/tmp/x", "/private/tmp/x", true},
      {"/tmp/x", "/private/tmp/y", false}, {"/a/b", "/a/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameResolvedPath(c.path, c.resolved), c.same) << c.path;
}

}  // namespace
}  // namespace tovra::risk
