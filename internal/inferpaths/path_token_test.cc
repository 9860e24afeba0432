#include "internal/inferpaths/path_token.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::inferpaths {
namespace {

using Strings = std::vector<std::string>;

TEST(PathToken, ShapeAndAnchor) {
  struct Case {
    std::string token;
    bool shaped;
    bool anchored;
  };
  const std::vector<Case> cases = {
      {"/etc/hosts", true, true},      {"~", true, true},          {"a/b", true, false},
      {"a\\b", true, false},           {"notes.txt", false, false}, {"", false, false},
      {"-o/x", false, false},          {"http://h/x", false, false}, {"$HOME", false, true},
      {"${HOME}/x", true, true},       {"$home/x", true, false},    {"%userprofile%\\x", true, true},
      {"$Env:UserProfile", false, true}, {"\\\\srv\\s", true, true}, {"c:/x", true, true},
      {"c:x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathShaped(c.token), c.shaped) << c.token;
    EXPECT_EQ(Anchored(c.token), c.anchored) << c.token;
  }
}

TEST(PathToken, Resolve) {
  struct Case {
    std::string token;
    std::string base;
    std::string home;
    std::string profile;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"~", "/w", "/home/u/", "", "/home/u"},
      {"$home", "/w", "/home/u", "", "/home/u"},
      {"${HOME}", "/w", "", "", ""},
      {"%UserProfile%", "/w", "", "C:\\Users\\u", "C:\\Users\\u"},
      {"$ENV:USERPROFILE", "/w", "", "", ""},
      {"~/a/../b", "/w", "/home/u", "", "/home/u/b"},
      {"~\\a", "/w", "C:\\Users\\u", "", "C:\\Users\\u\\a"},
      {"~/a", "/w", "", "", ""},
      {"$HOME/.aws/credentials", "/w", "/home/u", "", "/home/u/.aws/credentials"},
      {"${HOME}\\x", "/w", "/home/u", "", "/home/u/x"},
      {"$home/x", "/w", "/home/u", "", "/w/$home/x"},
      {"%USERPROFILE%\\\\.ssh", "/w", "", "C:\\Users\\u", "C:\\Users\\u\\.ssh"},
      {"$env:userprofile/.ssh", "/w", "", "C:\\Users\\u", "C:\\Users\\u\\.ssh"},
      {"%USERPROFILE%\\x", "/w", "", "", ""},
      {"\"/etc//hosts;\"", "/w", "", "", "/etc/hosts"},
      {"/etc/hosts)\r", "/w", "", "", "/etc/hosts"},
      {"C:\\work\\..\\src\\a.c", "/w", "", "", "C:\\src\\a.c"},
      {"\\\\server\\share\\x\\..\\y", "/w", "", "", "\\\\server\\share\\y"},
      {"~user/x", "/w", "/home/u", "", ""},
      {"a/b", "", "/home/u", "", ""},
      {"./a/b", "/w/", "", "", "/w/a/b"},
      {"..\\x", "C:\\w\\v", "", "", "C:\\w\\x"},
      {"notes.txt", "/w", "", "", ""},
      {"/", "/w", "", "", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePathToken(c.token, c.base, c.home, c.profile), c.want) << c.token;
  }
}

TEST(PathToken, CleanAndJoin) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", ""},           {"/a//b/./c/", "/a/b/c"}, {"/../x", "/x"}, {"../a/../../b", "../../b"},
      {"a/..", "."},      {"C:\\a\\..", "C:"}, {"C:\\a\\..\\..", ""},  {"x\\..", ""},   {"\\\\h\\s\\..\\..\\t", "\\\\t"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanResolved(in), want) << in;
  EXPECT_EQ(JoinPath("/w/", "/x"), "/w/x");
  EXPECT_EQ(JoinPath("C:\\w\\", "\\x"), "C:\\w\\x");
  EXPECT_EQ(JoinPath("C:\\w/v", "x"), "C:\\w/v/x");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
}

TEST(PathToken, CdTarget) {
  struct Case {
    Strings args;
    std::string cwd;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "/w", "/home/u/"},
      {{"-P"}, "/w", "/home/u/"},
      {{"-"}, "/w", ""},
      {{"-L", "/tmp/../etc"}, "/w", "/etc"},
      {{"src"}, "/w", "/w/src"},
      {{"'src'"}, "/w", "/w/src"},
      {{"src"}, "", ""},
      {{"$DIR"}, "/w", ""},
      {{"$DIR/x"}, "/w", ""},
      {{"%X%\\y"}, "/w", ""},
      {{"`pwd`"}, "/w", ""},
      {{"~x"}, "/w", ""},
      {{"~"}, "/w", "/home/u"},
      {{"../.."}, "/w/a/b", "/w"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(CdTarget(c.args, c.cwd, "/home/u/", ""), c.want) << joined;
  }
}

TEST(PathToken, ShellDashCBody) {
  struct Case {
    Strings args;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"-c", "ls"}, "ls"},
      {{"-ec", "ls"}, "ls"},
      {{"-xc", "ls", "arg0"}, "ls"},
      {{"-o", "pipefail", "-c", "ls"}, "ls"},
      {{"-eO", "extglob", "-c", "ls"}, "ls"},
      {{"--norc", "-c", "ls"}, "ls"},
      {{"-c", "--", "ls"}, "ls"},
      {{"-c", "-e", "--", "ls"}, "ls"},
      {{"--", "ls"}, std::nullopt},
      {{"script.sh"}, std::nullopt},
      {{"-e", "script.sh"}, std::nullopt},
      {{"-c"}, std::nullopt},
      {{}, std::nullopt},
      {{"+x", "-c", "+"}, "+"},
      {{"-c", "-"}, "-"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(ShellDashCBody(c.args), c.want) << joined;
  }
}

}  // namespace
}  // namespace tovra::inferpaths
