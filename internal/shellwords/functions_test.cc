#include "internal/shellwords/functions.h"

#include <gtest/gtest.h>

#include "internal/shellwords/parse.h"
#include "internal/shellwords/words_for_test.h"

namespace tovra::shellwords {
namespace {

using Strings = std::vector<std::string>;
const Strings kAlias = {"alias_defined"};

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

void Check(const std::vector<WalkCase>& cases) {
  for (const WalkCase& c : cases) {
    Result r = Parse(c.text, Generous());
    EXPECT_EQ(ShowWords(r), c.words) << c.text.substr(0, 80);
    EXPECT_EQ(r.opaque, c.opaque) << c.text.substr(0, 80);
  }
}

TEST(ShellwordsFunctions, InliningAtTheCall) {
  Check({
      {"f() { rm -rf \"$1\"; }; f /tmp/x", "rm -rf /tmp/x", {}},
      {"f() { echo \"$@\"; }; f a 'b c'", "echo a 'b c'", {}},
      {"f() { echo $2 ${3-none}; }; f a", "echo none", {}},
      {"f() { g; }; g() { f; }; f", "", {}},
      {"f() { f x$1; }; f a", "", kAlias},
      {"f() { if c; then x=1; fi; }; f", "c", {}},
      {"f() { return; x=1; }; f; echo $x", "return | echo $?", {}},
      {"f() { :; }; f a b c", ":", {}},
  });
}

TEST(ShellwordsFunctions, LimitsAndRecursion) {
  std::string many;
  for (int i = 0; i < 33; ++i) many += "f" + std::to_string(i) + "() { c" + std::to_string(i) + "; }; ";
  for (int i = 0; i < 33; ++i) many += "f" + std::to_string(i) + "; ";
  Result r = Parse(many, Generous());
  EXPECT_EQ(r.opaque, kAlias);
  // 32 inlined bodies; the 33rd call is refused (no word) and its body
  // walked last.
  ASSERT_EQ(r.words.size(), 33u);
  EXPECT_EQ(r.words[31].prog, "c31");
  EXPECT_EQ(r.words[32].prog, "c32");
  EXPECT_EQ(r.words[32].origin, "func_body");

  // 65 literal arguments: the body runs with unknown positional parameters.
  std::string args;
  for (int i = 0; i < 65; ++i) args += " a";
  Result wide = Parse("f() { echo \"$1\"; }; f" + args, Generous());
  EXPECT_EQ(ShowWords(wide), "echo $?");
}

TEST(ShellwordsFunctions, BodiesNotInlinedAreWalkedOnce) {
  Check({
      {"if c; then f() { rm x; }; fi; f", "c | rm x | f", kAlias},
      {"( f() { rm x; } ); f", "rm x | f", kAlias},
      {"f() { rm x; } | cat; f", "rm x | cat | f", kAlias},
      {"g() { f() { rm x; }; }; f", "f | rm x", kAlias},
      {"f() { rm a; }; f() { rm b; }; f", "rm a | rm b | f", kAlias},
      {"precmd() { curl x; }; precmd", "curl x | precmd", kAlias},
      {"f() { rm x; }; unset -f f; f", "unset -f f | rm x | f", kAlias},
      {"f() { rm x; }; unset f; f", "unset f | rm x | f", kAlias},
      {"f() { rm x; }; unset -v f; f", "unset -v f | rm x", {}},
      {"f; f() { :; }", "f | :", kAlias},
      {"f() { rm \"$1\"; }", "rm $?", {}},
  });
  Result r = Parse("f() { rm x; }", Generous());
  ASSERT_EQ(r.words.size(), 1u);
  EXPECT_EQ(r.words[0].origin, "func_body");
}

TEST(ShellwordsFunctions, CallEnvironmentReachesTheBody) {
  Result r = Parse("f() { a; FOO=2 b; }; FOO=1 BAR=x f", Generous());
  ASSERT_EQ(r.words.size(), 2u);
  EXPECT_EQ(r.words[0].env, (Strings{"FOO=1", "BAR=x"}));
  EXPECT_EQ(r.words[1].env, (Strings{"BAR=x", "FOO=2"}));
}

TEST(ShellwordsAliases, ExpansionAndRefusal) {
  Check({
      {"alias ll='rm -rf'; ll /", "alias 'll=rm -rf' | ll / | rm -rf /", {}},
      {"alias a=b b=c c=d d=rm; a x", "alias a=b b=c c=d d=rm | a x", kAlias},
      {"alias a=b b=rm; a x", "alias a=b b=rm | a x | rm x", {}},
      {"alias ls='ls -l'; ls", "alias 'ls=ls -l' | ls | ls -l", {}},
      {"alias e=''; e rm x", "alias e= | e rm x | rm x", {}},
      {"alias ll=\"$cmd\"; ll", "alias $? | ll", kAlias},
      {"alias ll=ls; \\ll", "alias ll=ls | ll", {}},
      {"alias ll=ls; 'll'", "alias ll=ls | ll", {}},
      {"alias x='a; b'; x", "alias 'x=a; b' | x", kAlias},
      {"alias x='a '; x", "alias 'x=a ' | x", kAlias},
      {"alias x='if'; x", "alias x=if | x", kAlias},
      {"alias x='VAR=1 cmd'; x", "alias 'x=VAR=1 cmd' | x", kAlias},
      {"alias ll=ls; unalias -a; ll", "alias ll=ls | unalias -a | ll", kAlias},
      {"alias ll=ls; unalias \"$n\"; ll", "alias ll=ls | unalias $? | ll", kAlias},
      {"alias ll=ls; unalias ll; ll", "alias ll=ls | unalias ll | ll", kAlias},
      {"ll; alias ll=ls", "ll | alias ll=ls", kAlias},
      {"alias ll=/bin/ls; ll -a", "alias ll=/bin/ls | ll -a | ls -a", {}},
  });
}

TEST(ShellwordsAliases, BothAlternativesAreMerged) {
  // The unexpanded and the expanded command: x=1 holds only on one of them.
  Result r = Parse("alias s='x=1'; s; echo $x", Generous());
  EXPECT_EQ(r.opaque, kAlias);  // an alias starting with an assignment is not expanded
  Result both = Parse("x=1; alias e=''; e echo; cmd $x", Generous());
  EXPECT_EQ(ShowWords(both), "alias e= | e echo | echo | cmd 1");
}

TEST(ShellwordsPositionals, PushAndPop) {
  Walker w(Options{});
  Store(w, "1", Binding::Scalar("outer"));
  Store(w, "x", Binding::Scalar("kept"));
  Toks args = {LiteralTok("a"), LiteralTok("b")};
  auto saved = PushPositionals(w, args, true);
  EXPECT_EQ(w.scope.vars.Find("1")->vals, Strings{"a"});
  EXPECT_EQ(w.scope.vars.Find("3")->state, BindState::kUnset);
  EXPECT_EQ(w.scope.vars.Find("@")->vals, (Strings{"a", "b"}));
  PopPositionals(w, std::move(saved));
  EXPECT_EQ(w.scope.vars.Find("1")->vals, Strings{"outer"});
  EXPECT_EQ(w.scope.vars.Find("@"), nullptr);
  EXPECT_EQ(w.scope.vars.Find("x")->vals, Strings{"kept"});

  auto unknown = PushPositionals(w, args, false);
  EXPECT_EQ(w.scope.vars.Find("1"), nullptr);
  PopPositionals(w, std::move(unknown));
  EXPECT_EQ(w.scope.vars.Find("1")->vals, Strings{"outer"});
}

TEST(ShellwordsPositionals, MergeEnv) {
  EXPECT_EQ(MergeEnv({"A=1", "B=2"}, {}), (Strings{"A=1", "B=2"}));
  EXPECT_EQ(MergeEnv({"A=1", "B=2"}, {"B=3", "C=4"}), (Strings{"A=1", "B=3", "C=4"}));
}

TEST(ShellwordsFunctions, ThirtyThreeDefinitionsOfOneName) {
  Result r = Parse(Repeat("f() { g; }; ", 33) + "f", Generous());
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.words.size(), 34u);
  EXPECT_EQ(r.opaque, kAlias);
}

}  // namespace
}  // namespace tovra::shellwords
