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
    EXPECT_EQ(PathShaped(c.token, Backslash::kSeparator), c.shaped) << c.token;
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
    EXPECT_EQ(ResolvePathToken(c.token, c.base, c.home, c.profile, Backslash::kSeparator), c.want) << c.token;
  }
}

TEST(PathToken, CleanAndJoin) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", ""},           {"/a//b/./c/", "/a/b/c"}, {"/../x", "/x"}, {"../a/../../b", "../../b"},
      {"a/..", "."},      {"C:\\a\\..", "C:"}, {"C:\\a\\..\\..", ""},  {"x\\..", ""},   {"\\\\h\\s\\..\\..\\t", "\\\\t"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanResolved(in, Backslash::kSeparator), want) << in;
  EXPECT_EQ(JoinPath("/w/", "/x", Backslash::kSeparator), "/w/x");
  EXPECT_EQ(JoinPath("C:\\w\\", "\\x", Backslash::kSeparator), "C:\\w\\x");
  EXPECT_EQ(JoinPath("C:\\w/v", "x", Backslash::kSeparator), "C:\\w/v/x");
  EXPECT_EQ(JoinPath("/", "x", Backslash::kSeparator), "/x");
}

// This build separates its paths with "/": a "\" separates only in a
// Windows-shaped word and is an ordinary character of a name elsewhere.
TEST(PathToken, BackslashOfThisBuild) {
  EXPECT_EQ(BuildBackslash(), Backslash::kWindowsShapedOnly);
  struct Case {
    std::string token;
    bool windows_shaped;
    bool shaped;
    std::string resolved;  // against /w, home /home/u, profile C:\Users\u
  };
  const std::vector<Case> cases = {
      {".\\env", false, false, ""},
      {"a\\b", false, false, ""},
      {"sub/a\\b", false, true, "/w/sub/a\\b"},
      {"./x\\..\\y", false, true, "/w/x\\..\\y"},
      {"/etc/a\\..\\b", false, true, "/etc/a\\..\\b"},
      {"my\\", false, false, ""},
      {"~\\x", false, true, ""},
      {"${HOME}\\x", false, false, ""},
      {"$HOME/a\\b", false, true, "/home/u/a\\b"},
      {"C:\\x\\..\\y", true, true, "C:\\y"},
      {"c:/x", true, true, "c:/x"},
      {"C:x", false, false, ""},
      {"\\\\srv\\share\\x\\..\\y", true, true, "\\\\srv\\share\\y"},
      {"\\x", false, false, ""},
      {"%USERPROFILE%\\.aws\\credentials", true, true, "C:\\Users\\u\\.aws\\credentials"},
      {"$env:userprofile\\.ssh", true, true, "C:\\Users\\u\\.ssh"},
      {"%USERPROFILE%x", false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsShaped(c.token), c.windows_shaped) << c.token;
    EXPECT_EQ(PathShaped(c.token), c.shaped) << c.token;
    EXPECT_EQ(ResolvePathToken(c.token, "/w", "/home/u", "C:\\Users\\u"), c.resolved) << c.token;
  }
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"/w/.\\env", "/w/.\\env"},     {"/w/a\\..", "/w/a\\.."},  {"x\\..", "x\\.."},
      {"/w/./a\\b/../c", "/w/c"},     {"C:\\a\\..", "C:"},      {"\\\\h\\s\\..\\t", "\\\\h\\t"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanResolved(in), want) << in;
  EXPECT_EQ(JoinPath("/w", ".\\env"), "/w/.\\env");
  EXPECT_EQ(JoinPath("/w\\", "\\x"), "/w\\/\\x");
  EXPECT_EQ(JoinPath("C:\\w\\", "\\x"), "C:\\w\\x");
  EXPECT_EQ(CdTarget(Strings{"sub\\dir"}, "/w", "/home/u", ""), "/w/sub\\dir");
  EXPECT_EQ(CdTarget(Strings{"C:\\w\\..\\v"}, "/w", "/home/u", ""), "C:\\v");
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
