#include "internal/shellsyntax/literal.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/shellsyntax/parser.h"

namespace tovra::shellsyntax {
namespace {

TEST(LiteralValueTest, QuotesAndEscapes) {
  struct Case {
    std::string word;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\\ b", "a b"},
      {"a\\q", "aq"},
      {"'x\\y'", "x\\y"},
      {"\"a\\\"b\\$c\\q\"", "a\"b$c\\q"},  // inside double quotes only "$\` escape
      {"\"a\\q\"", "a\\q"},
      {"pre'fix'\"x\"", "prefixx"},
      {"api.corp.example:$PORT", std::nullopt},
      {"\"$x\"", std::nullopt},
      {"$'a\\nb'", std::nullopt},
      {"$\"t\"", std::nullopt},
      {"@(a|b)", std::nullopt},
  };
  for (const Case& c : cases) {
    Program prog;
    SyntaxError err;
    const std::string text = "x " + c.word;
    ASSERT_TRUE(ParseInto(text, {}, &prog, &err)) << c.word << ": " << err.Text();
    const auto* call = As<CallExpr>(prog.Stmts()[0]->cmd);
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->args.size(), 2u) << c.word;
    EXPECT_EQ(LiteralValue(*call->args[1]), c.want) << c.word;
  }
}

TEST(LiteralValueTest, EscapeHelpers) {
  EXPECT_EQ(UnquotedLiteral("a\\"), "a\\");  // a lone backslash at the end stays
  EXPECT_EQ(DoubleQuotedLiteral("a\\`b\\\\"), "a`b\\");
  EXPECT_EQ(DoubleQuotedLiteral("a\\"), "a\\");
}

}  // namespace
}  // namespace tovra::shellsyntax
