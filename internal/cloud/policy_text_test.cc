#include "internal/cloud/policy_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tovra::cloud {
namespace {

TEST(FormatNumberText, ShortestDigitsAndExponentThreshold) {
  struct Case {
    double v;
    std::string want;
  };
  const std::vector<Case> cases{
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {60, "60"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {-3.25, "-3.25"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumberText(c.v), c.want) << c.v;
}

TEST(ParseNumberText, DecimalHexAndRefusals) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const std::vector<Case> cases{
      {"5", 5.0},
      {"5.0", 5.0},
      {"+5", 5.0},
      {"-5", -5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"007", 7.0},
      {"0x1p4", 16.0},
      {"0x1.8p1", 3.0},
      {"-0X10P-4", -1.0},
      {"1e-400", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"0x", std::nullopt},
      {"1e400", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
      {"five", std::nullopt},
      {"5x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNumberText(c.text), c.want) << c.text;
}

TEST(TrimSpaceText, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpaceText("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpaceText("\u00a0\u3000x\u2003\u0085"), "x");
  EXPECT_EQ(TrimSpaceText("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(TrimSpaceText(" \xff "), "\xff");
  EXPECT_EQ(TrimSpaceText("   "), "");
}

TEST(LowerText, SimpleMappingsAndInvalidBytes) {
  EXPECT_EQ(LowerText("Bash"), "bash");
  EXPECT_EQ(LowerText("ÉCOLE Σ"), "école σ");
  EXPECT_EQ(LowerText("A\xffZ"), "a\uFFFDz");
}

}  // namespace
}  // namespace tovra::cloud
