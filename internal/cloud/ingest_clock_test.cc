#include "internal/cloud/ingest_clock.h"

#include <gtest/gtest.h>

namespace tovra::cloud {
namespace {

using namespace std::chrono_literals;

outbound::Header DateHeader(const std::string& v) {
  outbound::Header h;
  EXPECT_TRUE(h.Set("Date", v));
  return h;
}

TEST(ResponseDate, FormsAndFailures) {
  const auto want = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(*ResponseDate(DateHeader("Sun, 06 Nov 1994 08:49:37 GMT")), want);
  EXPECT_EQ(*ResponseDate(DateHeader("Sunday, 06-Nov-94 08:49:37 GMT")), want);
  EXPECT_EQ(*ResponseDate(DateHeader("Sun Nov  6 08:49:37 1994")), want);
  EXPECT_EQ(ResponseDate(outbound::Header()).error().Text(), "no Date header on server response");
  auto bad = ResponseDate(DateHeader("yesterday"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("unparseable Date header \"yesterday\": parsing time")) << bad.error().Text();
  EXPECT_FALSE(ParseHTTPDate("Sun, 31 Feb 1994 08:49:37 GMT"));
}

TEST(IngestClock, ObserveKeepsTheLaterArrival) {
  clock::Fake fake(std::chrono::system_clock::from_time_t(1700000000));
  IngestClock c;
  EXPECT_FALSE(c.Latest());
  const clock::Time early = fake.Now();
  fake.Advance(1s);
  const clock::Time late = fake.Now();
  c.Observe(DateHeader("Tue, 14 Nov 2023 22:13:20 GMT"), late);
  c.Observe(DateHeader("Tue, 14 Nov 2023 23:00:00 GMT"), early);  // arrives out of order: ignored
  ASSERT_TRUE(c.Latest());
  EXPECT_EQ(c.Latest()->date, std::chrono::system_clock::from_time_t(1700000000));
  c.Observe(outbound::Header(), late);  // no Date: the reading stays
  EXPECT_EQ(c.Latest()->date, std::chrono::system_clock::from_time_t(1700000000));
}

TEST(IngestNowAt, Edges) {
  const auto date = std::chrono::system_clock::from_time_t(1700000000);
  IngestClockReading r{date, {}};
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::chrono::nanoseconds host_ahead;
    bool stale, skew_error;
  };
  const std::vector<Case> cases = {
      {600s, 0s, false, false},
      {600s + 1ns, 0s, true, false},
      {-1ns, 0s, true, false},
      {10s, 120s, false, false},
      {10s, 121s, false, true},
      {10s, -121s, false, true},
  };
  for (const Case& c : cases) {
    const auto est = date + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.elapsed);
    auto out = IngestNowAt(r, est + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.host_ahead),
                           c.elapsed);
    if (c.stale) {
      ASSERT_TRUE(out.err);
      EXPECT_TRUE(Is(*out.err, kErrIngestReadingStale));
      continue;
    }
    EXPECT_EQ(out.estimate.now, est);
    EXPECT_EQ(out.estimate.skew, c.host_ahead);
    EXPECT_EQ(out.err.has_value(), c.skew_error);
  }
  auto far = IngestNowAt(r, date + 10s + 121s, 10s);
  EXPECT_EQ(far.err->Text(),
            "this host's clock and ingest's disagree by 2m1s (host minus ingest), more than the 2m0s budget: either "
            "the host clock is wrong or the host slept since ingest last answered");
}

}  // namespace
}  // namespace tovra::cloud
