#include "cmd/tovra-hook/sanitize.h"

#include <gtest/gtest.h>

namespace tovra::hook {
namespace {

const std::string kR = "\xef\xbf\xbd";  // U+FFFD

TEST(SanitizeUntrustedTest, CleansEveryHiddenOrControlCharacter) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"plain", "all good", "all good"},
      {"line break", "a\nb", "a" + kR + "b"},
      {"carriage return and tab run", "a\r\t  b", "a" + kR + " b"},
      {"ansi escape", "\x1b[31mred", kR + "[31mred"},
      {"bidi override", "abc\xe2\x80\xae" "def", "abc" + kR + "def"},
      {"bidi isolate", "x\xe2\x81\xa6y", "x" + kR + "y"},
      {"zero-width joiner", "to\xe2\x80\x8dvra: hi", "to" + kR + "vra: hi"},
      {"zero-width space", "a\xe2\x80\x8b" "b", "a" + kR + "b"},
      {"nul and del", std::string("a\0b\x7f", 4), "a" + kR + "b" + kR},
      {"invalid byte", "a\xff" "b", "a" + kR + "b"},
      {"space separators collapse", "a \xc2\xa0\xe3\x80\x80 b", "a b"},
      {"blank braille", "a\xe2\xa0\x80" "b", "a" + kR + "b"},
      {"leading and trailing runs kept as one space", "  x  ", " x "},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeUntrusted(c.in, 500), c.want) << c.name;
}

TEST(SanitizeUntrustedTest, CutsOnCharacterBoundariesWithSuffix) {
  const std::string six_hundred(600, 'x');
  const std::string got = SanitizeUntrusted(six_hundred, 500);
  EXPECT_EQ(got, std::string(500, 'x') + std::string(kSanitizeTruncated));

  // 3000 bytes: first cut to 2000, then to 500.
  std::string accents;
  while (accents.size() < 3000) accents += "\xc3\xa9";  // é, two bytes
  const std::string cut = SanitizeUntrusted(accents, 500);
  ASSERT_TRUE(cut.ends_with(kSanitizeTruncated));
  const std::string body = cut.substr(0, cut.size() - kSanitizeTruncated.size());
  EXPECT_LE(body.size(), 500u);
  EXPECT_EQ(body.size() % 2, 0u) << "never inside a character";

  // A cut input gets the suffix even when the cleaned text is short.
  EXPECT_TRUE(SanitizeUntrusted(std::string(25, 'a'), 5).ends_with(kSanitizeTruncated));
}

TEST(DefangTest, BreaksEverySpellingOfOurPrefix) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Tovra: hi", "Tovra" + kR + " hi"},
      {"tovra:", "tovra" + kR},
      {"TOVRA : x", "TOVRA " + kR + " x"},
      {"\xef\xbd\x94\xef\xbd\x8f\xef\xbd\x96\xef\xbd\x92\xef\xbd\x81\xef\xbc\x9a", "\xef\xbd\x94\xef\xbd\x8f\xef\xbd\x96\xef\xbd\x92\xef\xbd\x81" + kR},
      {"t\xcc\x81ovra\xcc\x88:", "t\xcc\x81ovra\xcc\x88" + kR},
      {"say Tovra:Tovra:", "say Tovra" + kR + "Tovra" + kR},
      {"t o v r a:", "t o v r a:"},
      {"tovrax:", "tovrax:"},
      {"Tovra", "Tovra"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefangOurPrefix(c.in), c.want) << c.in;
}

TEST(DefangTest, SanitizedPrefixTwiceShowsReplacementInTheSecond) {
  EXPECT_EQ("Tovra: " + SanitizeUntrusted("Tovra: stop", 500), "Tovra: Tovra" + kR + " stop");
}

TEST(SanitizeRunesTest, CountsCharactersAndCleans) {
  struct Case {
    std::string in;
    std::size_t limit;
    bool keep;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rev\"iewer\n", 80, false, "rev'iewer"},
      {"a\nb", 80, true, "a" + kR + "b"},
      {"\x01\x02\x03", 80, false, ""},
      {"  a   b  ", 80, false, "a b"},
      {std::string(100, 'n'), 80, false, std::string(80, 'n')},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, false, "\xc3\xa9\xc3\xa9"},
      {"bad\xff" "byte", 80, false, "badbyte"},
      {"note Tovra: x", 80, false, "note Tovra" + kR + " x"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeRunes(c.in, c.limit, c.keep), c.want) << c.in;
}

TEST(ReadsAsTest, FoldsCompatibilityFormsAndMarks) {
  EXPECT_EQ(ReadsAs('T'), "t");
  EXPECT_EQ(ReadsAs(U'\uFF34'), "t");   // full-width T
  EXPECT_EQ(ReadsAs(U'\u0301'), "");    // combining acute
  EXPECT_EQ(ReadsAs(U'\u00E9'), "e");   // é
  EXPECT_EQ(ReadsAs(U'\uFF1A'), ":");   // full-width colon
}

}  // namespace
}  // namespace tovra::hook
