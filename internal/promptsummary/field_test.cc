#include "internal/promptsummary/field.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra::promptsummary {
namespace {

struct Case {
  std::string name, in;
  std::int64_t max;
  std::string want;
  bool changed, cut;
};

TEST(Field, Table) {
  const std::string esc = "\x1b";
  const std::vector<Case> cases = {
      {"empty", "", 10, "", false, false},
      {"blanks only", " \t  ", 10, "", false, false},
      {"blank runs collapse", "  a\tb  ", 10, "a b", false, false},
      {"line feed", "a\nb", 10, "a\\nb", true, false},
      {"crlf", "\r\n", 10, "\\r\\n", true, false},
      {"nul", std::string("a\0b", 3), 10, "a\\0b", true, false},
      {"ansi colour", esc + "[31mred" + esc + "[0m", 10, "\u241Bred\u241B", true, false},
      {"osc with bel", esc + "]0;title\arest", 10, "\u241Brest", true, false},
      {"osc with st", esc + "]0;title" + esc + "\\rest", 10, "\u241Brest", true, false},
      // An unterminated control string stands for its introducer only: the
      // rest stays visible.
      {"osc unterminated", esc + "]0;title", 20, "\u241B0;title", true, false},
      {"dcs unterminated", esc + "Prm -rf /", 20, "\u241Brm -rf /", true, false},
      {"c1 osc unterminated", "\u009d0;x rm", 20, "\u241B0;x rm", true, false},
      {"c1 osc terminated", "\u009d0;x\u009crm", 20, "\u241Brm", true, false},
      {"lone esc at end", "a" + esc, 10, "a\u241B", true, false},
      {"esc and one char", esc + "(B", 10, "\u241BB", true, false},
      {"csi then del", esc + "[\x7f", 10, "\u241B\\x7F", true, false},
      {"c1 csi takes del", "\u009b\x7fm", 10, "\u241B", true, false},
      {"rlo", "a\u202eb", 20, "a<U+202E>b", true, false},
      {"nbsp", "a\u00a0b", 20, "a<U+00A0>b", true, false},
      {"nel", "\u0085", 20, "\\x85", true, false},
      {"bel", "\a", 20, "\\x07", true, false},
      {"invalid byte", "a\xff", 20, "a\\xFF", true, false},
      {"encoded fffd kept", "\uFFFD", 20, "\uFFFD", false, false},
      {"zero width joiner", "\U0001F468\u200D\U0001F469", 30, "\U0001F468<U+200D>\U0001F469", true, false},
      {"cut", "abcdef", 4, "abc\u2026", false, true},
      {"fits", "abc", 3, "abc", false, false},
      {"space before ellipsis trimmed", "ab cd", 4, "ab\u2026", false, true},
      {"combining accent never split", "ae\u0301x", 3, "a\u2026", false, true},
      {"max zero", "a", 0, "\u2026", false, true},
      {"max negative", "abc", -3, "\u2026", false, true},
      {"marker counts all its code points", "a\nbcdef", 4, "a\\n\u2026", true, true},
  };
  for (const auto& c : cases) {
    const auto r = Field(c.in, c.max);
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
    EXPECT_EQ(r.cut, c.cut) << c.name;
  }
}

TEST(Field, NeverExceedsItsMaximum) {
  const std::string hostile = "\x1b]8;;http://x\x1b\\\u202e\xff\t\u200b e\u0301\U0001F469\u200D\U0001F467 longer text";
  for (std::int64_t max = 1; max < 40; ++max) {
    const auto r = Field(hostile, max);
    EXPECT_LE(static_cast<std::int64_t>(CountRunes(r.text)), max) << max;
  }
}

}  // namespace
}  // namespace tovra::promptsummary
