#include "internal/promptsummary/text.h"

#include <gtest/gtest.h>

namespace tovra::promptsummary {
namespace {

class MarkMasker final : public Masker {
 public:
  std::string Command(std::string_view line) const override {
    std::string s(line);
    for (auto p = s.find("sk-secret"); p != std::string::npos; p = s.find("sk-secret")) s.replace(p, 9, "[M]");
    return s;
  }
};

TEST(Prose, DropsWhatCannotBeShownAndCollapsesBlanks) {
  EXPECT_EQ(Prose("\x1b[31mhello\x1b[0m \u202e  world", 80, nullptr), "hello world");
  EXPECT_EQ(Prose(" \t\n\u2028 ", 80, nullptr), "");
  EXPECT_EQ(Prose("a\xff\u200b b\u0085c", 80, nullptr), "a b c");
  const MarkMasker m;
  EXPECT_EQ(Prose("key sk-secret here", 80, &m), "key [M] here");
  EXPECT_EQ(Prose("abcdef", 4, nullptr), "abc\u2026");
}

TEST(RuneSpanFold, CountsCodePointsNotBytes) {
  auto s = RuneSpanFold("caf\u00e9 RM -rf", "rm -RF");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->start, 5u);
  EXPECT_EQ(s->end, 11u);
  EXPECT_FALSE(RuneSpanFold("abc", ""));
  EXPECT_FALSE(RuneSpanFold("ab", "abc"));
  EXPECT_TRUE(RuneSpanFold("\u212a", "k"));  // KELVIN SIGN folds with k
  EXPECT_TRUE(RuneEqualFold(0x017F, 's'));   // long s
  EXPECT_FALSE(RuneEqualFold('a', 'b'));
}

TEST(CapRunes, CutsAtAWordWhenItCan) {
  std::string t(70, 'a');
  t += ' ';
  t += std::string(10, 'b');
  ASSERT_EQ(t.size(), 81u);
  EXPECT_EQ(CapRunes(t, 80).text, std::string(70, 'a') + "\u2026");
  const std::string solid(81, 'x');
  const auto r = CapRunes(solid, 80);
  EXPECT_EQ(r.text, std::string(79, 'x') + "\u2026");
  EXPECT_TRUE(r.cut);
  EXPECT_FALSE(CapRunes("short", 80).cut);
}

TEST(HumaniseRuleID, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Approval rule"},         {"  ", "Approval rule"},   {"acme.block-curl", "Block curl"},
      {"acme.-_-", "Approval rule"}, {"acme.rules.", "Acme.rules."}, {"no_dots_here", "No dots here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HumaniseRuleID(in), want) << in;
}

TEST(TextUtilities, SmallWording) {
  EXPECT_EQ(McpParts("mcp__github__create_issue"), (std::pair<std::string, std::string>{"github", "create_issue"}));
  EXPECT_EQ(McpParts("mcp__server"), (std::pair<std::string, std::string>{"server", ""}));
  EXPECT_EQ(JoinAnd({}), "");
  EXPECT_EQ(JoinAnd({"a"}), "a");
  EXPECT_EQ(JoinAnd({"a", "b", "c"}), "a, b and c");
  EXPECT_EQ(Plural(1, "file"), "1 file");
  EXPECT_EQ(Plural(0, "file"), "0 files");
  EXPECT_EQ(CapFirst("\u00e9t\u00e9"), "\u00c9t\u00e9");
}

TEST(IndexFold, ByteOffsetInTheUnloweredText) {
  EXPECT_EQ(IndexFold("echo RM", "rm"), 5u);
  EXPECT_EQ(IndexFold("abc", "x"), std::nullopt);
  EXPECT_EQ(IndexFold("abc", ""), std::nullopt);
  // U+0130 lower-cases to "i": one byte from two.
  EXPECT_EQ(IndexFold("\u0130\u0130 rm", "rm"), 5u);
}

TEST(JoinCapped, KeepsEscapeTokensWhole) {
  EXPECT_EQ(JoinCapped(160, {"a", "", "b"}).text, "a \u00b7 b");
  const auto r = JoinCapped(5, {"ab\\ncd"});
  EXPECT_EQ(r.text, "ab\\n\u2026");
  EXPECT_TRUE(r.cut);
  EXPECT_EQ(JoinCapped(6, {"a<U+202E>b"}).text, "a\u2026");
  EXPECT_EQ(EscTokenLen("\\x7F"), 4u);
  EXPECT_EQ(EscTokenLen("\\x7f"), 0u);
  EXPECT_EQ(EscTokenLen("<U+1F600>"), 9u);
  EXPECT_EQ(EscTokenLen("<U+>"), 0u);
}

}  // namespace
}  // namespace tovra::promptsummary
