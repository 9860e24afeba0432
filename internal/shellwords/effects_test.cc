#include "internal/shellwords/effects.h"

#include <gtest/gtest.h>

#include "internal/shellsyntax/parse.h"
#include "internal/shellwords/parse.h"
#include "internal/shellwords/walker.h"
#include "internal/shellwords/words_for_test.h"

namespace tovra::shellwords {
namespace {

// Each case ends with a command whose program word is $x (or $1): the
// scope decides whether it resolves.
struct ResolveCase {
  std::string text;
  bool resolves;
};

void CheckResolves(const std::vector<ResolveCase>& cases, const std::string& prog = "ls") {
  for (const ResolveCase& c : cases) {
    Result r = Parse(c.text, Generous());
    bool found = false;
    for (const auto& w : r.words) found = found || w.prog == prog;
    EXPECT_EQ(found, c.resolves) << c.text << " -> " << ShowWords(r);
  }
}

TEST(ShellwordsLoop, AssignedNamesAreTheOnesTheTableBinds) {
  auto prog = shellsyntax::Parse("for i in a; do x=1; y=2; cmd z w=3 \"$v\"; done");
  ASSERT_TRUE(prog);
  const shellsyntax::Node* loop = prog->Stmts().front()->cmd;
  Vars bound;
  bound.Store("x", std::make_shared<const Binding>(Binding::Scalar("0")));
  bound.Store("w", std::make_shared<const Binding>(Binding::Scalar("0")));
  bound.Store("q", std::make_shared<const Binding>(Binding::Scalar("0")));
  LoopAssigned some = AssignedNames(loop, bound);
  EXPECT_EQ(some.names, (std::set<std::string, std::less<>>{"w", "x"}));
  EXPECT_EQ(some.calls.size(), 3u);
  LoopAssigned none = AssignedNames(loop, Vars{});
  EXPECT_TRUE(none.names.empty());
  EXPECT_EQ(none.calls, some.calls);
}

TEST(ShellwordsPrescan, WhatTaintsAndWhatSwitchesResolutionOff) {
  CheckResolves({
      {"x=ls; $x", true},
      {"x=ls; read x; $x", false},
      {"x=ls; echo x; $x", false},
      {"x=ls; ls -la; $x", true},
      {"x=ls; cmd -x; $x", true},
      {"x=ls; cmd -vx; $x", false},
      {"x=ls; cmd -vax; $x", false},
      {"x=ls; ((x++)); $x", false},
      {"x=ls; y=$((x=2)); $x", false},
      {"x=ls; let x=1; $x", false},
      {"x=ls; ((a[1]++)); $x", false},
      {"x=ls; for x in a b; do :; done; $x", false},
      {"x=ls; : ${x:=y}; $x", false},
      {"x=ls; x[1]=2; $x", false},
      {"trap 'x=rm' EXIT; x=ls; $x", false},
      {"x=ls; echo trap; $x", false},
      {"alias ll='ls -l'; x=ls; $x", true},
      {"alias ll=\"$y\"; x=ls; $x", false},
      {"alias -p; x=ls; $x", false},
      {"if true; then alias ll=ls; fi; x=ls; $x", false},
      {"alias ll=ls | cat; x=ls; $x", false},
      {"echo alias; x=ls; $x", false},
      {"f() { :; }; x=ls; $x", true},
      {"if true; then f() { :; }; fi; x=ls; $x", false},
      {"g() { f() { :; }; }; x=ls; $x", false},
      {"f() { :; }; f() { :; }; x=ls; $x", false},
      {"precmd() { :; }; x=ls; $x", false},
      {"TRAPINT() { :; }; x=ls; $x", false},
      {"declare -x y=1; x=ls; $x", true},
      {"declare -rx y=1; x=ls; $x", true},
      {"readonly y=1; x=ls; $x", true},
      {"declare -i y=1; x=ls; $x", false},
      {"declare +x y; x=ls; $x", false},
      {"declare \"$opt\" y; x=ls; $x", false},
      {"declare -n r=y; x=ls; $x", false},
      {"x=ls; /bin/read x; $x", false},
  });
}

TEST(ShellwordsPrescan, PositionalChanges) {
  const std::string f = "f() { \"$1\" x; }; ";
  CheckResolves({
      {f + "f ls", true},
      {f + "set -- a b; f ls", false},
      {f + "shift; f ls", false},
      {f + "set a b; f ls", false},
      {f + "argv=(a); f ls", false},
      {f + "set -e; f ls", true},
      {f + "set +x; f ls", true},
  });
}

TEST(ShellwordsEffects, CommandsChangeTheTableAsTheWalkGoes) {
  CheckResolves({
      {"x=ls; source f; $x", false},
      {"x=ls; . f; $x", false},
      {"x=ls; $cmd; $x", false},
      {"x=ls; eval \"$cmd\"; $x", false},
      {"x=ls; eval 'y=1'; $x", true},
      {"eval 'x=ls'; $x", true},
      {"v=x; x=ls; read $v; $x", false},
      {"x=ls; read $v; $x", false},
      {"x=ls; unset -v \"$n\"; $x", false},
      {"x=ls; unset -n x; $x", false},
      {"x=ls; command -p cat; $x", true},
  });
}

TEST(ShellwordsEffects, UnsetAndDeclarations) {
  const std::vector<WalkCase> cases = {
      {"x=1; unset x; echo ${x-def}", "unset x | echo def", {}},
      {"f() { x=1; unset x; echo ${x-def}; }; f", "unset x | echo $?", {}},
      {"local y=1; echo $y", "echo $?", {}},
      {"f() { readonly z=1; echo $z; }; f", "echo $?", {}},
      {"f() { local y=1; echo $y; }; y=2; f; echo $y", "echo $? | echo $?", {}},
      {"export z=1; echo $z", "echo 1", {}},
      {"declare z=*; echo $z", "echo $?", {}},
  };
  for (const WalkCase& c : cases) {
    Result r = Parse(c.text, Generous());
    EXPECT_EQ(ShowWords(r), c.words) << c.text;
    EXPECT_EQ(r.opaque, c.opaque) << c.text;
  }
}

TEST(ShellwordsEffects, LoopEntryForgetsWhatTheLoopMayChange) {
  CheckResolves({
      {"x=ls; while c; do $x; done", true},
      {"x=ls; while c; do x=ls; done; $x", false},
      {"readonly x=ls; while c; do x=2; done; $x", true},
      {"x=ls; while c; do $x; eval y=1; done", false},
      {"x=ls; while c; do $x; source f; done", false},
      {"x=ls; y=x; while c; do $x; read $y; done", false},
  });
}

TEST(ShellwordsEffects, EffectHead) {
  auto lit = [](std::string s) { return LiteralTok(std::move(s)); };
  struct Case {
    Toks toks;
    std::string head;
    size_t operands;
  };
  Tok dyn;
  dyn.s = std::string(kDynMarker);
  dyn.dyn = true;
  Tok based = dyn;
  based.base = "tool";
  const std::vector<Case> cases = {
      {{lit("read"), lit("x")}, "read", 1},
      {{lit("command"), lit("-p"), lit("read"), lit("x")}, "read", 1},
      {{lit("builtin"), lit("noglob"), lit("unset"), lit("x")}, "unset", 1},
      {{lit("/bin/read"), lit("x")}, "/bin/read", 1},
      {{dyn, lit("x")}, "", 0},
      {{based, lit("x")}, "/tool", 0},
      {{lit("command")}, "", 0},
      {{}, "", 0},
  };
  for (const Case& c : cases) {
    EffectHead h = GetEffectHead(c.toks);
    EXPECT_EQ(h.head, c.head);
    EXPECT_EQ(h.operands.size(), c.operands);
  }
}

// Forgetting the names an option word could assign tests the table's names
// against the word: a long option word costs nothing per suffix.
TEST(ShellwordsEffects, LongOptionWordsForgetOnlyTableNames) {
  std::string opt = "-" + std::string(60000, 'a');
  Result kept = Parse("x=ls; cmd " + opt + "; $x", Generous());
  ASSERT_EQ(kept.words.size(), 2u);
  EXPECT_EQ(kept.words[1].prog, "ls");
  Result forgotten = Parse("aa=ls; cmd " + opt + "; $aa", Generous());
  ASSERT_EQ(forgotten.words.size(), 1u);
  EXPECT_EQ(forgotten.opaque, std::vector<std::string>{"dynamic_command_word"});
}

TEST(ShellwordsEffects, CouldBeName) {
  struct Case {
    std::string text;
    bool name;
  };
  const std::vector<Case> cases = {
      {"read $v", true}, {"read x$i", true}, {"read -v\"$n\"", true},
      {"read $a/$b", false}, {"read \"$x y\"", false}, {"read \"$x\"=1", true},
  };
  for (const Case& c : cases) {
    auto prog = Walker::ParseProgram(c.text);
    ASSERT_TRUE(prog.has_value()) << c.text;
    const auto* call = static_cast<const shellsyntax::CallExpr*>(prog->Stmts()[0]->cmd);
    EXPECT_EQ(CouldBeName(call->args[1]), c.name) << c.text;
  }
}

}  // namespace
}  // namespace tovra::shellwords
