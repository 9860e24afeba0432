#include "internal/intercept/glob.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::intercept {
namespace {

TEST(GlobMatchTest, Cases) {
  struct Case {
    std::string glob, text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Delete*", "DeleteFile", true}, {"Delete*", "delete", false}, {"*Bash*", "Bash", true},
      {"*Sql*", "RunSqlQuery", true},  {"a?c", "abc", true},         {"a?c", "ac", false},
      {"**", "", true},                {"", "", true},               {"", "x", false},
      {"http:*github*:post.*", "http:api.github.com:post.repos", true},
      {"http:*:get.*", "http:h:post.x", false}, {"*a*b", "xaxbxb", true}, {"*a*b", "xaxbx", false},
      {"a*b*c", "aXbYc", true},        {"*", "", true},              {"?", "", false},
      {"*.example.com", "example.com", false}, {"*.example.com", "api.example.com", true},
      {"api.example.com", "API.example.com", false}, {"a[b]", "a[b]", true}, {"a\\*", "a\\x", true},
      {"*a?", "aab", true},            {"a*", "b", false},           {"*?*?*", "x", false},
      {"***x", "yyx", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.glob, c.text), c.want) << c.glob << " " << c.text;
}

// Many stars over a long text that almost matches: the matcher must answer
// without exponential backtracking.
TEST(GlobMatchTest, ManyStarsStayFast) {
  const std::string text(20000, 'a');
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  EXPECT_FALSE(GlobMatch(pattern + "b", text));
  EXPECT_TRUE(GlobMatch(pattern, text));
}

}  // namespace
}  // namespace tovra::intercept
