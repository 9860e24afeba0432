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
      {"echo x >| out; a|b", {"echo x >| out", " a", "b"}},
      {"echo x \\>| b", {"echo x \\>", " b"}},
      {"echo x \\\\>| b", {"echo x \\\\>| b"}},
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

TEST(ShellText, ShellWordsWithRoles) {
  using enum WordRole;
  struct Case {
    std::string segment;
    Strings words;
    std::vector<WordRole> roles;
    bool redirected = true;  // the segment holds an operator
  };
  const std::vector<Case> cases = {
      {"echo hi > out.txt", {"echo", "hi", "out.txt"}, {kWord, kWord, kTarget}},
      {"x>out<in", {"x", "out", "in"}, {kWord, kTarget, kTarget}},
      {"x >> a <> b >| c", {"x", "a", "b", "c"}, {kWord, kTarget, kTarget, kTarget}},
      {"x &> a &>> b", {"x", "a", "b"}, {kWord, kTarget, kTarget}},
      {"x 2>err 10>>log", {"x", "2", "err", "10", "log"}, {kWord, kNoFile, kTarget, kNoFile, kTarget}},
      {"x 2 > f", {"x", "2", "f"}, {kWord, kWord, kTarget}},
      {"x \"2\">f a2>g", {"x", "2", "f", "a2", "g"}, {kWord, kWord, kTarget, kWord, kTarget}},
      {"x > \"my file\" > 'q'", {"x", "my file", "q"}, {kWord, kTarget, kTarget}},
      {"x 2>&1 >&2 <&0 3>&-", {"x", "2", "1", "2", "0", "3", "-"},
       {kWord, kNoFile, kNoFile, kNoFile, kNoFile, kNoFile, kNoFile}},
      {"cat <<EOF <<-'END' <<< word", {"cat", "EOF", "-END", "word"}, {kWord, kNoFile, kNoFile, kNoFile}},
      {"x \\> a \\\\> b", {"x", "\\", "a", "\\\\", "b"}, {kWord, kWord, kWord, kWord, kTarget}},
      {"echo 'a > b' \"<c\"", {"echo", "a > b", "<c"}, {kWord, kWord, kWord}, false},
      {"echo \\> x", {"echo", "\\", "x"}, {kWord, kWord, kWord}, false},
      {"x >", {"x"}, {kWord}},
      {"> f cmd", {"f", "cmd"}, {kTarget, kWord}},
  };
  Strings words = {"stale"};
  std::vector<WordRole> roles = {kTarget, kTarget};
  for (const Case& c : cases) {
    EXPECT_EQ(ShellWordsInto(c.segment, words, roles), c.redirected) << c.segment;
    EXPECT_EQ(words, c.words) << c.segment;
    EXPECT_EQ(roles, c.roles) << c.segment;
    // The words are those of ShellTokens.
    EXPECT_EQ(words, ShellTokens(c.segment)) << c.segment;
  }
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
