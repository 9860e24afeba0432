#include "internal/textfmt/duration.h"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::textfmt {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kMin{std::numeric_limits<int64_t>::min()};
constexpr nanoseconds kMax{std::numeric_limits<int64_t>::max()};

struct FormatCase {
  nanoseconds d;
  std::string want;  // the written form
};

TEST(FormatDuration, WritesHoursMinutesSecondsOrOneSmallUnit) {
  const std::vector<FormatCase> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {2ms, "2ms"},
      {1ms + 1ns, "1.000001ms"},
      {1500ms, "1.5s"},
      {10s, "10s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {90min, "1h30m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h, "100h0m0s"},
      {10min, "10m0s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-(1h + 1ns), "-1h0m0.000000001s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

struct ParseCase {
  std::string in;
  nanoseconds want;
};

TEST(ParseDuration, AcceptsSignsFractionsAndEveryUnit) {
  const std::vector<ParseCase> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1.5h", 90min},
      {"1h30m", 90min},
      {"24h", 24h},
      {"500ms", 500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"3ns", 3ns},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"1.000000001s", 1s + 1ns},
      {"0.100000000000000000000h", 6min},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

struct ParseErrorCase {
  std::string in;
  std::string want;  // the error text
};

TEST(ParseDuration, RefusesWithItsErrorTexts) {
  const std::vector<ParseErrorCase> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"7d", R"(time: unknown unit "d" in duration "7d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseDuration, RoundTripsFormattedValues) {
  for (nanoseconds d : std::vector<nanoseconds>{1ns, 1500ns, 2ms, 1500ms, 60s, 1h + 2min + 3500ms, -90min, kMax, kMin}) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got.has_value()) << FormatDuration(d);
    EXPECT_EQ(*got, d);
  }
}

TEST(QuoteTimeText, EscapesEveryNonASCIIByte) {
  EXPECT_EQ(QuoteTimeText("a\"b\\"), R"("a\"b\\")");
  EXPECT_EQ(QuoteTimeText("\u00b5\n\x7f"), "\"\\xc2\\xb5\\x0a\x7f\"");
}

}  // namespace
}  // namespace tovra::textfmt
