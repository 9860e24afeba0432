#include "internal/textfmt/quote.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::textfmt {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;  // the double-quoted escaped form
};

TEST(QuoteText, EscapesControlsInvalidBytesAndUnprintableRunes) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"\x01\x1f", R"("\x01\x1f")"},
      // C1 control, non-printable spaces, format characters: \u with lowercase hex.
      {"\u0085", R"("\u0085")"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u3000", R"("\u3000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b\ufeff\u00ad", R"("\u200b\ufeff\u00ad")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      // Above the BMP: \U with eight digits.
      {"\U000e0001", R"("\U000e0001")"},  // language tag (Cf)
      {"\U000f0000", R"("\U000f0000")"},  // private use
      {"\U0010ffff", R"("\U0010ffff")"},
      // Printable runes are kept: letters, marks, symbols, emoji, U+FFFD itself.
      {"caf\u00e9 e\u0301 \u65e5\u672c", "\"caf\u00e9 e\u0301 \u65e5\u672c\""},
      {"\U0001F600\u2603\u20ac", "\"\U0001F600\u2603\u20ac\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Invalid UTF-8: every offending byte on its own.
      {"\xff", R"("\xff")"},
      {"\xc3\x28", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},          // cut
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"ok\xfe\xe2\x82\xac", "\"ok\\xfe\u20ac\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteText(c.in), c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(QuoteRune, QuotesOneCharacterWithTheSameEscapes) {
  EXPECT_EQ(QuoteRune(U'a'), "'a'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x00a0), R"('\u00a0')");
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
  EXPECT_EQ(QuoteRune(0x110000), "'\xef\xbf\xbd'");
  EXPECT_EQ(QuoteRune(0x1F600), "'\U0001F600'");
}

TEST(IsPrintRune, SpaceIsTheOnlyPrintableSeparator) {
  EXPECT_TRUE(IsPrintRune(U' '));
  EXPECT_FALSE(IsPrintRune(0x00a0));
  EXPECT_FALSE(IsPrintRune(0x2002));
  EXPECT_FALSE(IsPrintRune(U'\t'));
  EXPECT_TRUE(IsPrintRune(U'~'));
  EXPECT_TRUE(IsPrintRune(0x0301));  // combining acute accent (Mn)
}

}  // namespace
}  // namespace tovra::textfmt
