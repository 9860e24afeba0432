#include "internal/classify/prefilter.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

namespace tovra::classify {
namespace {

using Ws = std::vector<Window>;

TEST(PrefilterTest, DigitWindows) {
  struct Case {
    std::string name;
    std::string text;
    Ws want;
  };
  std::vector<Case> cases = {
      {"nine digits padded (the space is digit-ish)", "ab 123456789 cd", {{0, 15}}},
      {"eight digits: none", "ab 12345678 cd", {}},
      {"grouped with digit-ish bytes", "x(555) 123-4567y", {{0, 16}}},
      {"tab ends a run", "1234\t56789", {}},
      {"newline ends a run", "12345\n6789", {}},
      {"clamped to the text", "123456789", {{0, 9}}},
      {"touching windows merge", "123456789ab123456789", {{0, 20}}},
      {"apart", "123456789abcdefgh123456789", {{0, 11}, {15, 26}}},
  };
  for (const Case& c : cases) EXPECT_EQ(DigitWindows(c.text, 9, 2), c.want) << c.name;
}

TEST(PrefilterTest, ByteAndIbanWindows) {
  std::string t(200, 'x');
  t[100] = '@';
  EXPECT_EQ(ByteWindows(t, '@', 80), (Ws{{20, 180}}));
  t[150] = '@';
  EXPECT_EQ(ByteWindows(t, '@', 80), (Ws{{20, 200}}));
  EXPECT_EQ(ByteWindows("no at sign", '@', 80), Ws{});

  EXPECT_EQ(IbanWindows("pay DE89370400440532013000 now", 40), (Ws{{2, 30}}));
  EXPECT_EQ(IbanWindows("de89 D8 DE8", 40), Ws{});
  std::string far = "GB82" + std::string(60, ' ') + "FR76";
  EXPECT_EQ(IbanWindows(far, 40), (Ws{{0, 40}, {62, 68}}));
}

TEST(PrefilterTest, InWindow) {
  RE2 word("(?i)\\bcard\\b");
  std::string hit = "4111111111111111";
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    bool want;
  };
  std::vector<Case> cases = {
      {"before", "my card: ", "", true},
      {"after", "", " (Card)", true},
      {"301 bytes before", "card" + std::string(297, ' '), "", false},
      {"300 bytes before", "card" + std::string(296, ' '), "", true},
      {"stretch start counts as a text edge", "xcard" + std::string(296, ' '), "", true},
      {"word glued to the hit is still a word at the edge", "card", "", true},
      {"absent", "nothing", "here", false},
  };
  for (const Case& c : cases) {
    std::string text = c.before + hit + c.after;
    EXPECT_EQ(InWindow(text, c.before.size(), c.before.size() + hit.size(), &word), c.want) << c.name;
  }
  EXPECT_FALSE(InWindow("card", 0, 4, nullptr));
  // The hit's own bytes are never searched.
  EXPECT_FALSE(InWindow("xx card xx", 3, 7, &word));
  EXPECT_TRUE(Demoted("a dummy value", 8, 13));
  EXPECT_FALSE(Demoted("a dummyvalue", 8, 12));
}

}  // namespace
}  // namespace tovra::classify
