#include "internal/inferpaths/shell_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::inferpaths {
namespace {

using Strings = std::vector<std::string>;

TEST(ShellText, CommandSegments) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"a && b | c; d", {"a ", " b ", " c", " d"}},
      {"echo 'a;b' \"c|d\"", {"echo 'a;b' \"c|d\""}},
      {"a\r\nb`c`(d)", {"a", "b", "c", "d"}},
      {";;&&", {}},
      {"echo 'a;b", {"echo 'a", "b"}},
      {"echo \"it's\"; x", {"echo \"it's\"", " x"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CommandSegments(in), want) << in;
}

TEST(ShellText, ShellTokens) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"cat  a\tb", {"cat", "a", "b"}},
      {"cat 'a b'\"c d\"e", {"cat", "a bc de"}},
      {"x>out<in", {"x", "out", "in"}},
      {"a\\ b", {"a\\", "b"}},
      {"a\rb", {"a\rb"}},
      {"'' \"\"", {}},
      {"cat 'open", {"cat", "open"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShellTokens(in), want) << in;
}

TEST(ShellText, UnwrapCommand) {
  const std::vector<std::pair<Strings, Strings>> cases = {
      {{"sudo", "-u", "root", "env", "A=1", "nohup", "cat", "f"}, {"cat", "f"}},
      {{"/usr/bin/sudo", "-E", "ls"}, {"ls"}},
      {{"xargs", "-n", "1", "-0", "rm"}, {"rm"}},
      {{"nice", "-n", "5", "make"}, {"make"}},
      {{"time", "command", "-v", "git"}, {"git"}},
      {{"env", "-i", "PATH=/x", "git", "A=1"}, {"git", "A=1"}},
      {{"nohup", "A=1", "x"}, {"A=1", "x"}},
      {{"sudo", "-u"}, {}},
      {{"cat", "f"}, {"cat", "f"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnwrapCommand(in), want) << in[0];
}

TEST(ShellText, NamesAndAssignments) {
  EXPECT_TRUE(IsEnvAssignment("A=1"));
  EXPECT_TRUE(IsEnvAssignment("_a9="));
  EXPECT_FALSE(IsEnvAssignment("=1"));
  EXPECT_FALSE(IsEnvAssignment("9a=1"));
  EXPECT_FALSE(IsEnvAssignment("a-b=1"));
  EXPECT_FALSE(IsEnvAssignment("ab"));
  EXPECT_EQ(ProgramName("/usr/bin/git"), "git");
  EXPECT_EQ(ProgramName("'C:\\bin\\git.exe'"), "git.exe");
  EXPECT_EQ(ProgramName("dir/"), "dir/");
  EXPECT_EQ(ProgramName("\"cat\""), "cat");
}

}  // namespace
}  // namespace tovra::inferpaths
