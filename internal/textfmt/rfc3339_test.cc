#include "internal/textfmt/rfc3339.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::textfmt {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2006-01-02T15:04:05Z, the reference time of the examples.
const system_clock::time_point kRef = system_clock::time_point(1136214245s);

TEST(FormatRFC3339, WholeSecondsInUTC) {
  EXPECT_EQ(FormatRFC3339(kRef), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339(kRef + 999ms), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(system_clock::time_point(-1ns)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(system_clock::time_point(1709164800s)), "2024-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(system_clock::time_point(951782400s)), "2000-02-29T00:00:00Z");
}

TEST(FormatRFC3339Nano, TrimsTrailingZeros) {
  EXPECT_EQ(FormatRFC3339Nano(kRef), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(kRef + 500ms), "2006-01-02T15:04:05.5Z");
  EXPECT_EQ(FormatRFC3339Nano(kRef + 120ms), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(kRef + 1ns), "2006-01-02T15:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(kRef + 123456789ns), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point(-1ns)), "1969-12-31T23:59:59.999999999Z");
}

TEST(FormatRFC3339Fixed, ExactDigitCount) {
  EXPECT_EQ(FormatRFC3339Fixed(kRef + 120ms, 3), "2006-01-02T15:04:05.120Z");
  EXPECT_EQ(FormatRFC3339Fixed(kRef, 3), "2006-01-02T15:04:05.000Z");
  EXPECT_EQ(FormatRFC3339Fixed(kRef + 999999ns, 3), "2006-01-02T15:04:05.000Z");  // truncated
  EXPECT_EQ(FormatRFC3339Fixed(kRef + 5us, 6), "2006-01-02T15:04:05.000005Z");
  EXPECT_EQ(FormatRFC3339Fixed(kRef + 500ms, 9), "2006-01-02T15:04:05.500000000Z");
  EXPECT_EQ(FormatRFC3339Fixed(kRef + 500ms, 0), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Fixed(kRef + 500ms, 12), "2006-01-02T15:04:05.500000000Z");
}

struct ParseCase {
  std::string in;
  system_clock::time_point want;
};

TEST(ParseRFC3339, AcceptsFractionsOffsetsAndShortHours) {
  const std::vector<ParseCase> cases = {
      {"2006-01-02T15:04:05Z", kRef},
      {"2006-01-02T15:04:05+00:00", kRef},
      {"2006-01-02T15:04:05-00:00", kRef},
      {"2006-01-02T22:04:05+07:00", kRef},
      {"2006-01-02T10:04:05-05:00", kRef},
      {"2006-01-02T15:34:05+00:30", kRef},
      {"2006-01-02T15:04:05.5Z", kRef + 500ms},
      {"2006-01-02T15:04:05,5Z", kRef + 500ms},
      {"2006-01-02T15:04:05.000000001Z", kRef + 1ns},
      {"2006-01-02T15:04:05.123456789Z", kRef + 123456789ns},
      {"2006-01-02T15:04:05.1234567891234Z", kRef + 123456789ns},  // past nine digits ignored
      {"2006-01-02T15:04:05.120+01:00", kRef - 1h + 120ms},
      {"2006-01-02T5:04:05Z", kRef - 10h},  // a one-digit hour is read
      {"2024-02-29T00:00:00Z", system_clock::time_point(1709164800s)},
      {"1969-12-31T23:59:59.999999999Z", system_clock::time_point(-1ns)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

struct ErrorCase {
  std::string in;
  std::string want;  // the error text
};

TEST(ParseRFC3339, RefusesWithItsErrorTexts) {
  const std::string L = R"("2006-01-02T15:04:05Z07:00")";
  const std::vector<ErrorCase> cases = {
      {"", R"(parsing time "" as )" + L + R"(: cannot parse "" as "2006")"},
      {"garbage", R"(parsing time "garbage" as )" + L + R"(: cannot parse "garbage" as "2006")"},
      {"2006-01-02", R"(parsing time "2006-01-02" as )" + L + R"(: cannot parse "" as "T")"},
      {"2006-01-02 15:04:05Z", R"(parsing time "2006-01-02 15:04:05Z" as )" + L + R"(: cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02t15:04:05z", R"(parsing time "2006-01-02t15:04:05z" as )" + L + R"(: cannot parse "t15:04:05z" as "T")"},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05" as )" + L + R"(: cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05z", R"(parsing time "2006-01-02T15:04:05z" as )" + L + R"(: cannot parse "z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700", R"(parsing time "2006-01-02T15:04:05+0700" as )" + L + R"(: cannot parse "+0700" as "Z07:00")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z" as )" + L + R"(: cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:4:05Z", R"(parsing time "2006-01-02T15:4:05Z" as )" + L + R"(: cannot parse "4:05Z" as "04")"},
      {"06-01-02T15:04:05Z", R"(parsing time "06-01-02T15:04:05Z" as )" + L + R"(: cannot parse "06-01-02T15:04:05Z" as "2006")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2006-01-32T00:00:00Z", R"(parsing time "2006-01-32T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05Z\n", R"(parsing time "2006-01-02T15:04:05Z\x0a": extra text: "\x0a")"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseRFC3339, YearsOutsideTheTimePointSpan) {
  auto zero = ParseRFC3339Unix("0001-01-01T00:00:00Z");  // the zero time
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->seconds, -62135596800);
  EXPECT_EQ(zero->nanos, 0);
  auto last = ParseRFC3339Unix("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->seconds, 253402300799);
  EXPECT_EQ(last->nanos, 999999999);
  auto y0 = ParseRFC3339Unix("0000-03-01T00:00:00Z");
  ASSERT_TRUE(y0.has_value());
  EXPECT_EQ(y0->seconds, -62162035200);

  auto tp = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_FALSE(tp.has_value());
  EXPECT_TRUE(Is(tp.error(), kErrTimeOutOfRange));
  EXPECT_EQ(tp.error().Text(), R"(parsing time "0001-01-01T00:00:00Z": time out of range)");
}

TEST(ParseRFC3339, RoundTripsFormattedTimes) {
  for (auto t : std::vector<system_clock::time_point>{kRef, kRef + 1ns, kRef + 500ms, system_clock::time_point(-1ns), system_clock::time_point{}}) {
    auto got = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, t);
  }
}

}  // namespace
}  // namespace tovra::textfmt
