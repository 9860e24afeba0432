#include "internal/textfmt/space.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/textfmt/quote.h"

namespace tovra::textfmt {
namespace {

TEST(IsSpaceRune, CountsTheUnicodeWhiteSpaceOnly) {
  const std::vector<char32_t> spaces = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',    0x85,   0xA0,
                                        0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                        0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                        0x3000};
  for (char32_t r : spaces) EXPECT_TRUE(IsSpaceRune(r)) << QuoteRune(r);
  // Neighbours and look-alikes that are not white space: the file separators,
  // other C0/C1 controls, the zero-width characters, the Mongolian vowel
  // separator, the byte-order mark and the replacement character.
  const std::vector<char32_t> others = {0,      0x08,   0x0E,   0x1C,   0x1D,   0x1E,   0x1F,   '!',
                                        0x7F,   0x84,   0x86,   0x9F,   0xA1,   0x167F, 0x1681, 0x180E,
                                        0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E,
                                        0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x10FFFF};
  for (char32_t r : others) EXPECT_FALSE(IsSpaceRune(r)) << QuoteRune(r);
}

struct TrimCase {
  std::string in;
  std::string want;  // trimmed
};

TEST(TrimSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<TrimCase> cases = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\r abc \r\n", "abc"},
      {" \t ", ""},
      {"a b\tc", "a b\tc"},
      // Unicode white space at both ends, one of each encoded length.
      {"\u0085\u00a0\u1680\u2000\u200a x \u2028\u2029\u202f\u205f\u3000", "x"},
      {"\u3000\u00a0", ""},
      // Not white space: file separators, zero-width space, byte-order mark.
      {"\x1c x \x1f", "\x1c x \x1f"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\ufeffx\ufeff", "\ufeffx\ufeff"},
      // Invalid UTF-8 reads as U+FFFD, which stops the trim at that end.
      {" \xff x \xff ", "\xff x \xff"},
      {" \x80 ", "\x80"},
      {"\xe2\x80 x", "\xe2\x80 x"},  // cut sequence in front
      {"x \xe2\x80", "x \xe2\x80"},  // cut sequence at the end
      // Overlong and surrogate forms of a space are not a space.
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      {"\xe0\x80\xa0x\xe0\x80\xa0", "\xe0\x80\xa0x\xe0\x80\xa0"},
      {"\xed\xa0\x80 ", "\xed\xa0\x80"},
      // A space followed by a stray continuation byte: the last rune is that
      // byte, so nothing is trimmed at the end.
      {"x\u2000\x80", "x\u2000\x80"},
      // Four trailing continuation bytes after a valid space.
      {"x\u3000\x80\x80\x80\x80", "x\u3000\x80\x80\x80\x80"},
      // A four-byte rune is kept whole.
      {" \U0001F600 ", "\U0001F600"},
      {std::string("\0 x", 3), std::string("\0 x", 3)},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << QuoteText(c.in);
  }
}

struct NarrowTrimCase {
  std::string in;
  std::string ascii;   // TrimSpaceASCII
  std::string latin1;  // TrimSpaceLatin1
};

TEST(TrimSpaceNarrow, TrimOnlyTheirOwnSet) {
  const std::vector<NarrowTrimCase> cases = {
      {"", "", ""},
      {" \t\n\v\f\r abc \r\n", "abc", "abc"},
      {" \t ", "", ""},
      // U+0085 and U+00A0 are Latin-1 white space, not ASCII.
      {"\u0085 x \u00a0", "\u0085 x \u00a0", "x"},
      {" \u00a0\u0085 ", "\u00a0\u0085", ""},
      // Above Latin-1 neither trims.
      {"\u3000x\u2000", "\u3000x\u2000", "\u3000x\u2000"},
      {" \u2028 x \u202f ", "\u2028 x \u202f", "\u2028 x \u202f"},
      // Bytes that are not white space stop the trim at their end.
      {" \xa0x\xc2 ", "\xa0x\xc2", "\xa0x\xc2"},
      {"\xc2\xa0\x80", "\xc2\xa0\x80", "\x80"},
      {"\x1c x \x1f", "\x1c x \x1f", "\x1c x \x1f"},
  };
  for (const NarrowTrimCase& c : cases) {
    EXPECT_EQ(TrimSpaceASCII(c.in), c.ascii) << QuoteText(c.in);
    EXPECT_EQ(TrimSpaceLatin1(c.in), c.latin1) << QuoteText(c.in);
  }
}

TEST(TrimSpace, ReturnsAViewIntoTheInput) {
  const std::string s = "\u00a0 abc\u3000";
  const std::string_view got = TrimSpace(s);
  ASSERT_EQ(got, "abc");
  EXPECT_EQ(got.data(), s.data() + 3);
}

TEST(FieldsASCII, SplitsOnRunsOfASCIIBlanksOnly) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"a", {"a"}},
      {"  git  commit\t-m\nx  ", {"git", "commit", "-m", "x"}},
      {"a\xc2\xa0" "b", {"a\xc2\xa0" "b"}},  // U+00A0 is not an ASCII blank
      {"a\x1c b", {"a\x1c", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(FieldsASCII(c.in), c.want) << QuoteText(c.in);
}

}  // namespace
}  // namespace tovra::textfmt
