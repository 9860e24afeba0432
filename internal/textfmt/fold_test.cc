#include "internal/textfmt/fold.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/textfmt/quote.h"

namespace tovra::textfmt {
namespace {

struct FoldCase {
  std::string a, b;
  bool equal;
};

TEST(EqualFold, Table) {
  const std::vector<FoldCase> cases = {
      {"", "", true},
      {"Scorer.Example.com", "scorer.example.com", true},
      {"session_ID", "SESSION_id", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"a-b", "a_b", false},
      // Unicode simple folding: the Kelvin sign and the long s.
      {"\u212aelvin", "kelvin", true},
      {"\u017fum", "SUM", true},
      {"\u00e9t\u00e9", "\u00c9T\u00c9", true},
      {"\u03a3", "\u03c2", true},  // capital sigma and final sigma
      // Dotted capital I lowers to "i"; dotless i uppers to "I".
      {"\u0130", "i", true},
      {"\u0131", "I", true},
      {"\u0130", "\u0131", true},
      {"\u00df", "ss", false},  // no full (multi-rune) mappings
      // Invalid UTF-8 folds to U+FFFD a byte.
      {"\xff", "\xfe", true},
      {"\xff", "\ufffd", true},
      {"\xff", "\xff\xff", false},
      {"\xe2\x84", "\ufffd\ufffd", true},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << QuoteText(c.a) << " " << QuoteText(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << QuoteText(c.b) << " " << QuoteText(c.a);
    EXPECT_EQ(FoldName(c.a) == FoldName(c.b), c.equal) << QuoteText(c.a) << " " << QuoteText(c.b);
  }
}

TEST(FoldName, UpperOfLower) {
  EXPECT_EQ(FoldName("Kelvin_\u212a"), "KELVIN_K");
  EXPECT_EQ(FoldName("\u017f\u00e9"), "S\u00c9");
  EXPECT_EQ(FoldName("a\xffz"), "A\ufffdZ");
}

}  // namespace
}  // namespace tovra::textfmt
