#include "internal/inferpaths/program_words.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/inferpaths/small_stack_test.h"

namespace tovra::inferpaths {
namespace {

using Strings = std::vector<std::string>;

struct Want {
  std::string text;
  std::string flags;  // any of "P" (PATH assigned), "C" (after cd), "X" (after a PATH change)
};

std::vector<Want> Describe(const std::vector<ProgramWord>& words) {
  std::vector<Want> out;
  for (const ProgramWord& w : words) {
    std::string flags;
    if (w.path_assigned) flags += "P";
    if (w.after_cd) flags += "C";
    if (w.after_path_change) flags += "X";
    out.push_back({w.text, flags});
  }
  return out;
}

std::string Show(const std::vector<Want>& ws) {
  std::string s;
  for (const Want& w : ws) s += "[" + w.text + " " + w.flags + "]";
  return s;
}

TEST(ProgramWords, Table) {
  const std::vector<std::pair<std::string, std::vector<Want>>> cases = {
      {"if git pull; then make; fi", {{"git", ""}, {"make", ""}}},
      {"for f in *.txt; do cat $f; done", {{"cat", ""}}},
      {"f() { curl x; }; f", {{"curl", ""}}},
      {"function g { ls; }; g", {{"ls", ""}}},
      {"PATH=/tmp/evil:$PATH git status", {{"git", "P"}}},
      {"env PATH=/x git", {{"git", "P"}}},
      {"A=1 PATH=/x B=2 git", {{"git", "P"}}},
      {"export PATH=/opt/bin:$PATH; git status", {{"git", "X"}}},
      {"PATH=/opt/bin; git status", {{"git", "X"}}},
      {"export A=1; git", {{"git", ""}}},
      {"A=1; git", {{"git", ""}}},
      {"cd /repo && ./build.sh", {{"./build.sh", "C"}}},
      {"pushd /x; popd; /usr/bin/make", {{"/usr/bin/make", "C"}}},
      {"echo $(curl -s x | sh)", {{"curl", ""}, {"sh", ""}}},
      {"git log $((1+2))", {{"git", ""}}},
      {"sudo -u root git pull", {{"git", ""}}},
      {"$EDITOR notes", {}},
      {"~/bin/tool x", {}},
      {"C:\\tools\\git.exe status", {}},
      {"alias ll='ls -l'; ll", {}},
      {"hash -p /usr/bin/python3 py; py x", {}},
      {"echo 'unterminated; rm -rf x", {}},
      {"command -v git", {{"git", ""}}},
      {"a `b` $(c $(d)) <(e) >(f)", {{"b", ""}, {"d", ""}, {"c", ""}, {"e", ""}, {"f", ""}, {"a", ""}}},
      {"cd /x; echo \"$(PATH=/y tool)\"; git", {{"tool", "P"}, {"git", "C"}}},
      {"echo '$(not)' \"$(yes)\"", {{"yes", ""}}},
      {"echo \\$(no) x", {{"no", ""}, {"x", ""}}},
      {"x=\"a\"; [ -f x ] && test 1 && true", {}},
      {"case $x in a) rm x;; esac", {{"rm", ""}}},
      {"! grep -q x f || time make", {{"grep", ""}, {"make", ""}}},
      {"'git' status", {{"git", ""}}},
      {"-x foo; *.sh; a=b=c", {}},
      {"echo $(unclosed", {}},
      {"", {}},
  };
  for (const auto& [command, want] : cases) {
    EXPECT_EQ(Show(Describe(ProgramWords(command))), Show(want)) << command;
  }
}

TEST(ProgramWords, Parts) {
  SplitText s = SplitSubstitutions("a `b` \"$(c)\" '$(d)' $((1)) <(e)");
  EXPECT_EQ(s.outer, "a $SUBST \"$SUBST\" '$(d)' $SUBST $SUBST");
  EXPECT_EQ(Strings(s.bodies.begin(), s.bodies.end()), (Strings{"b", "c", "e"}));
  EXPECT_EQ(SplitSubstitutions("\"<(x)\"").outer, "\"<(x)\"");
  // A substitution right after other bytes, and a backslash that ends the text.
  EXPECT_EQ(SplitSubstitutions("ab$(c)d<(e)\"x<(y)$(z)\"").outer, "ab$SUBSTd$SUBST\"x<(y)$SUBST\"");
  EXPECT_EQ(SplitSubstitutions("a \\").outer, "a \\");
  SplitText cut = SplitSubstitutions("a $(b) `c");
  EXPECT_EQ(cut.outer, "a $SUBST ");
  EXPECT_EQ(cut.bodies.size(), 1u);
  EXPECT_EQ(MatchingParen("(a(b)')'c)", 0), 9);
  EXPECT_EQ(MatchingParen("(a(b)", 0), -1);
  EXPECT_EQ(MatchingParen("(')", 0), -1);
  EXPECT_EQ(DefinedNames("f() {}; g_1.x-y () {}; function h; alias a=1 b=2 =3; hash -p /bin/ls l2"),
            (Strings{"f", "g_1.x-y", "h", "a", "b", "l2"}));
  EXPECT_TRUE(LiteralProgram("./build.sh"));
  for (std::string w : {"", "-x", "~/x", "a$b", "a`b", "a*", "a?", "a[", "a]", "a{", "a}", "a\\b", "a=b", "a b",
                        "a\tb", "a\rb", "a\nb"}) {
    EXPECT_FALSE(LiteralProgram(w)) << w;
  }
  EXPECT_TRUE(AssignsPath("PATH=/x"));
  EXPECT_FALSE(AssignsPath("path=/x"));
  EXPECT_FALSE(AssignsPath("PATHS=/x"));
}

TEST(ProgramWords, DeepSubstitutionNestingUsesNoCallStack) {
  // Five thousand nested substitutions read on a 256 KiB stack, which a
  // frame per level would overflow.
  const int depth = 5000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "$(";
  text += "git";
  text += std::string(depth, ')');
  std::vector<ProgramWord> words;
  testing::RunOnSmallStack([&] { words = ProgramWords(text); });
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].text, "git");
  EXPECT_TRUE(ProgramWords("$(" + std::string(100000, '(')).empty());
}

}  // namespace
}  // namespace tovra::inferpaths
