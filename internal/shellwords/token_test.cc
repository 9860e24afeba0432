#include "internal/shellwords/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/shellsyntax/parse.h"

namespace tovra::shellwords {
namespace {

namespace ss = tovra::shellsyntax;

// The token of the first argument of "echo <word>".
Tok TokOf(const std::string& word) {
  auto prog = ss::Parse("echo " + word);
  EXPECT_TRUE(prog.has_value()) << word;
  if (!prog) return {};
  const auto* call = ss::As<ss::CallExpr>(prog->Stmts().at(0)->cmd);
  EXPECT_NE(call, nullptr) << word;
  if (call == nullptr || call->args.size() < 2) return {};
  return WordTok(call->args[1]);
}

TEST(ShellwordsToken, WordTokTable) {
  const std::string dyn(kDynMarker);
  struct Case {
    std::string word;
    std::string s;
    bool dyn, unsafe, dialect, equals, procsub;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", false, false, false, false, false},
      {"'a b'", "a b", false, false, false, false, false},
      {"a\\ b", "a b", false, false, false, false, false},
      {"ab\\\ncd", "abcd", false, false, false, false, false},
      {"\"a\\$b\"", "a$b", false, false, false, false, false},
      {"\"a\\qb\"", "a\\qb", false, false, false, false, false},
      {"\"x\"'y'z", "xyz", false, false, false, false, false},
      {"$HOME", dyn, true, false, false, false, false},
      {"\"$HOME\"", dyn, true, false, false, false, false},
      {"\"pre$HOME\"", dyn, true, false, false, false, false},
      {"$(id)", dyn, true, false, false, false, false},
      {"`id`", dyn, true, false, false, false, false},
      {"$((1+2))", dyn, true, false, false, false, false},
      {"$'\\n'", dyn, true, false, false, false, false},
      {"*.txt", "*.txt", false, true, false, false, false},
      {"a{b,c}", "a{b,c}", false, true, false, false, false},
      {"{1..3}", "{1..3}", false, true, false, false, false},
      {"{a}", "{a}", false, false, false, false, false},
      {"[abc", "[abc", false, false, false, false, false},
      {"\\*", "*", false, false, false, false, false},
      {"'*'", "*", false, false, false, false, false},
      {"~/bin/x", "~/bin/x", false, true, false, false, false},
      {"a~b", "a~b", false, false, false, false, false},
      {"=ls", "=ls", false, true, false, true, false},
      {"=", "=", false, true, false, false, false},
      {"?(a|b)", "?(a|b)", false, true, false, false, false},
      {"*(e:x:)", "*(e:x:)", false, true, true, false, false},
      {"+(+x)", "+(+x)", false, true, true, false, false},
      {"<(ls)", dyn, true, false, false, false, true},
      {"x$(cat <(ls))", dyn, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    Tok t = TokOf(c.word);
    EXPECT_EQ(t.s, c.s) << c.word;
    EXPECT_EQ(t.dyn, c.dyn) << c.word;
    EXPECT_EQ(t.unsafe, c.unsafe) << c.word;
    EXPECT_EQ(t.dialect, c.dialect) << c.word;
    EXPECT_EQ(t.equals, c.equals) << c.word;
    EXPECT_EQ(t.procsub, c.procsub) << c.word;
    EXPECT_TRUE(t.base.empty()) << c.word;
    EXPECT_FALSE(t.nameish) << c.word;
  }
}

TEST(ShellwordsToken, DialectInsideALiteral) {
  // The qualifier survives as literal text when the parser does not take it
  // as an extended glob.
  Tok t = WordTok(nullptr);
  EXPECT_EQ(t, Tok{});
  auto prog = ss::Parse("ls x\\(e:y");
  ASSERT_TRUE(prog.has_value());
  const auto* call = ss::As<ss::CallExpr>(prog->Stmts()[0]->cmd);
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(WordTok(call->args[1]).dialect);
}

TEST(ShellwordsToken, HasGlobOrBraceTable) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", false},        {"abc", false},    {"*", true},        {"a?b", true},
      {"[ab]", true},     {"[ab", false},    {"\\*", false},     {"\\[a]", false},
      {"{a,b}", true},    {"{1..3}", true},  {"{a}", false},     {"}{,", false},
      {"{x{a,b}", true},  {"{a,b\\}", false}, {"a\\", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasGlobOrBrace(c.text), c.want) << c.text;
}

TEST(ShellwordsToken, UnescapeTables) {
  struct Case {
    std::string in, unquoted, dbl;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a\\ b", "a b", "a\\ b"},
      {"a\\\nb", "ab", "ab"},
      {"\\$x", "$x", "$x"},
      {"\\\"", "\"", "\""},
      {"\\\\", "\\", "\\"},
      {"\\`", "`", "`"},
      {"\\q", "q", "\\q"},
      {"end\\", "end\\", "end\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnescapeUnquoted(c.in), c.unquoted) << c.in;
    EXPECT_EQ(UnescapeDouble(c.in), c.dbl) << c.in;
  }
}

TEST(ShellwordsToken, LiteralArgs) {
  auto prog = ss::Parse("base64 -d \"$f\"");
  ASSERT_TRUE(prog.has_value());
  const auto* call = ss::As<ss::CallExpr>(prog->Stmts()[0]->cmd);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(LiteralArgs(*call), (std::vector<std::string>{"base64", "-d", std::string(kDynMarker)}));
}

}  // namespace
}  // namespace tovra::shellwords
