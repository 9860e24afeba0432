#include "internal/shellwords/expand.h"

#include <gtest/gtest.h>

#include <array>

#include "internal/shellwords/parse.h"
#include "internal/shellwords/scope.h"
#include "internal/shellwords/walker.h"
#include "internal/shellwords/words_for_test.h"

namespace tovra::shellwords {
namespace {

using Strings = std::vector<std::string>;

void Check(const std::vector<WalkCase>& cases) {
  for (const WalkCase& c : cases) {
    Result r = Parse(c.text, Generous());
    EXPECT_EQ(ShowWords(r), c.words) << c.text.substr(0, 80);
    EXPECT_EQ(r.opaque, c.opaque) << c.text.substr(0, 80);
  }
}

const Strings kDyn = {"dynamic_command_word"};

TEST(ShellwordsExpand, ScalarsUnderBothReadings) {
  Check({
      {"x=ls; $x -la", "ls -la", {}},
      {"x=rm; $x -rf /", "rm -rf /", {}},
      {"x='a b'; cmd $x", "cmd a b | cmd 'a b'", {}},
      {"x='a b'; cmd \"$x\"", "cmd 'a b'", {}},
      {"x='a b'; cmd $x\"c\"", "cmd a bc | cmd 'a bc'", {}},
      {"x='*.txt'; rm $x", "rm $?", {}},
      {"x='*.txt'; rm \"$x\"", "rm *.txt", {}},
      {"x=*.c; cmd \"$x\"", "cmd *.c", {}},
      {"x=; cmd $x", "cmd", {}},
      {"x=''; cmd \"$x\"", "cmd ''", {}},
      {"cmd $never_set", "cmd $?", {}},
      {"x=$y; cmd $x", "cmd $?", {}},
      {"x=$(date); cmd $x", "date | cmd $?", {}},
      {"x=~/bin; cmd $x", "cmd $?", {}},
      {"x==cmd; cmd $x", "cmd $?", {}},
      {"x=a:~/b; cmd $x", "cmd $?", {}},
      {"x=ls; $x:h", "", kDyn},
      {"x=ls; cmd $x[2]", "cmd $?", {}},
  });
}

TEST(ShellwordsExpand, ParameterForms) {
  Check({
      {"cmd ${x:-def}", "cmd $?", {}},
      {"x=1; unset x; cmd ${x-def} ${x:-def}", "unset x | cmd def def", {}},
      {"x=; cmd ${x:-def} ${x-def}", "cmd def", {}},
      {"x=; cmd ${x:-$y} ${x:-*}", "cmd $? $?", {}},
      {"x=ls; cmd ${#x} ${!x} ${x/a/b} ${x:1} ${x^^}", "cmd $? $? $? $? $?", {}},
      {"cmd $0 $# $? $$ $RANDOM $PWD $IFS", "cmd $? $? $? $? $? $? $?", {}},
      {"x=ls; cmd ${x}", "cmd ls", {}},
      {"x=ls; cmd \"${x}y\"", "cmd lsy", {}},
  });
}

TEST(ShellwordsExpand, Arrays) {
  Check({
      {"arr=(a 'b c'); cmd \"${arr[@]}\"", "cmd a 'b c'", {}},
      {"arr=(a 'b c'); cmd ${arr[@]}", "cmd a b c | cmd a 'b c'", {}},
      {"arr=(a 'b c'); cmd $arr", "cmd a | cmd a 'b c'", {}},
      {"arr=(a 'b c'); cmd ${arr[1]}", "cmd b c | cmd a", {}},
      {"arr=(a 'b c'); cmd \"${arr[*]}\"", "cmd 'a b c'", {}},
      {"arr=(a b); cmd ${arr[5]}", "cmd", {}},
      {"arr=(a b); cmd \"${arr[0]}\"", "cmd a | cmd ''", {}},
      {"arr=(a b); cmd ${arr[01]} ${arr[+1]} ${arr[i]} ${arr[-1]}", "cmd $? $? $? $?", {}},
      {"cmd=(curl -s); \"${cmd[@]}\" u", "curl -s u", {}},
  });
}

TEST(ShellwordsExpand, IFSAnywhereStopsUnquotedValues) {
  Check({
      {"x=ls; $x # IFS", "", kDyn},
      {"x=ls; \"$x\" # IFS", "ls", {}},
      {"arr=(a b); cmd \"${arr[@]}\" $arr; echo IFS", "cmd a b $? | echo IFS", {}},
      {"arr=(a b); cmd \"${arr[*]}\"; echo IFS", "cmd 'a b' | echo IFS", {}},
  });
}

TEST(ShellwordsExpand, Limits) {
  std::string names;
  for (int i = 1; i <= 65; ++i) names += "v" + std::to_string(i) + "=x; ";
  std::string sixty_five(65 * 2 - 1, ' ');
  for (size_t i = 0; i < sixty_five.size(); i += 2) sixty_five[i] = 'a';
  std::string elems;
  for (int i = 0; i < 65; ++i) elems += " e";
  Check({
      {names + "cmd $v64 $v65", "cmd x $?", {}},
      {"x=" + std::string(4096, 'a') + "; cmd \"$x\"", "cmd " + std::string(4096, 'a'), {}},
      {"x=" + std::string(4097, 'a') + "; cmd \"$x\"", "cmd $?", {}},
      {"x='" + sixty_five + "'; cmd $x", "cmd $? | cmd '" + sixty_five + "'", {}},
      {"a=(" + elems + "); cmd \"${a[@]}\"", "cmd $?", {}},
  });
}

TEST(ShellwordsExpand, ReadOnlyAndIsolatedWalks) {
  Check({
      {"readonly r=1; r=2; cmd $r", "cmd 1", {}},
      {"readonly r=1; unset r; cmd $r", "unset r | cmd 1", {}},
      {"x=1; ( x=2 ); cmd $x", "cmd 1", {}},
      {"x=1; x=2 & cmd $x", "cmd 1", {}},
      {"x=1; y=$(x=2); cmd $x", "cmd 1", {}},
      // A substitution could expand to a name that echo assigns: nothing is known after it.
      {"x=1; echo $(x=2); cmd $x", "echo $? | cmd $?", {}},
      {"if c; then x=1; else x=2; fi; cmd $x", "c | cmd $?", {}},
      {"x=1; if c; then x=1; else x=1; fi; cmd $x", "c | cmd 1", {}},
      {"x=1; FOO=bar cmd; $x", "cmd | 1", {}},
      {"FOO=1; FOO=bar cmd; cmd $FOO", "cmd | cmd $?", {}},
  });
}

TEST(ShellwordsExpand, LiteralBaseNamesTheProgram) {
  Check({
      {"\"$HOME/bin/tool\" x", "tool x", {}},
      {"\"$(pwd)\"/tool x", "pwd | tool x", {}},
      {"~/bin/tool x", "tool x", {}},
      {"$HOME/bin/tool x", "", kDyn},
      {"/usr/*/tool x", "", kDyn},
      {"$dir/$name x", "", kDyn},
      {"d=/opt; $d/bin/tool x", "tool x", {}},
  });
}

TEST(ShellwordsScope, MergeKeepsOnlyWhatEveryPathAgrees) {
  auto table = [](std::initializer_list<std::pair<const char*, Binding>> entries) {
    Vars v;
    for (const auto& [n, b] : entries) v.Store(n, std::make_shared<const Binding>(b));
    return v;
  };
  Binding one = Binding::Scalar("1");
  Binding one_ro = one;
  one_ro.ro = true;
  std::array<Vars, 2> same{table({{"x", one}}), table({{"x", one}})};
  EXPECT_EQ(MergeVars(same).Size(), 1u);
  std::array<Vars, 2> missing{table({{"x", one}}), table({})};
  EXPECT_EQ(MergeVars(missing).Size(), 0u);
  std::array<Vars, 2> ro{table({{"x", one}}), table({{"x", one_ro}})};
  EXPECT_EQ(MergeVars(ro).Size(), 0u);
  EXPECT_EQ(MergeVars({}).Size(), 0u);
}

TEST(ShellwordsScope, TableHoldsAtMost64Names) {
  Vars v;
  for (int i = 0; i < 70; ++i) v.Store("n" + std::to_string(i), std::make_shared<const Binding>(Binding::Scalar("x")));
  EXPECT_EQ(v.Size(), kMaxVarNames);
  v.Store("n0", std::make_shared<const Binding>(Binding::Scalar("y")));
  EXPECT_EQ(v.Find("n0")->vals, Strings{"y"});
  EXPECT_EQ(v.Find("n69"), nullptr);
}

// An option word taints its name suffixes from the third byte on; the
// answer comes from a suffix test, not from a list of every suffix.
TEST(ShellwordsScope, OptionWordsTaintTheirSuffixes) {
  ResolveScope s;
  s.TaintOperand("-vname");
  s.TaintOperand("-x");
  s.TaintOperand("count=3");
  s.TaintOperand("arr[1]=2");
  for (const char* n : {"name", "ame", "me", "e", "count", "arr"}) EXPECT_TRUE(s.Tainted(n)) << n;
  for (const char* n : {"vname", "x", "v", "other", "3"}) EXPECT_FALSE(s.Tainted(n)) << n;

  ResolveScope big;
  std::string word = "-" + std::string(65535, 'a');
  big.TaintOperand(word);
  EXPECT_EQ(big.taint.size(), 0u);
  EXPECT_EQ(big.taint_options_reversed.size(), 1u);
  EXPECT_TRUE(big.Tainted(std::string(65534, 'a')));
  EXPECT_FALSE(big.Tainted(std::string(65535, 'a')));
  EXPECT_TRUE(big.Tainted("aaaa"));
}

}  // namespace
}  // namespace tovra::shellwords
