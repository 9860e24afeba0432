#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cloud/client.h"

namespace tovra::cloud {
namespace {

using namespace std::chrono_literals;

TEST(ParseRetryAfter, Table) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    std::string value;
    std::optional<std::chrono::nanoseconds> want;
  };
  const std::vector<Case> cases = {
      {"120", 120s},
      {"  0 ", 0s},
      {"-5", std::nullopt},
      {"99999999999", std::chrono::seconds(9223372036)},
      {"999999999999999999999999", std::chrono::seconds(9223372036)},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Tue, 14 Nov 2023 23:13:20 GMT", 1h},    // an hour ahead (IMF-fixdate)
      {"Tuesday, 14-Nov-23 23:13:20 GMT", 1h},  // the RFC 850 form
      {"Tue Nov 14 23:13:20 2023", 1h},         // asctime
      {"Tue, 14 Nov 2023 21:00:00 GMT", 0s},    // past
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

TEST(HeaderInt, Table) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  for (const Case& c : std::vector<Case>{{" 42 ", 42}, {"-3", -1}, {"x", -1}, {std::nullopt, -1}, {"7x", -1}, {"0", 0}}) {
    outbound::Header h;
    if (c.value) ASSERT_TRUE(h.Set("X-RateLimit-Remaining", *c.value));
    EXPECT_EQ(HeaderInt(h, "x-ratelimit-remaining"), c.want) << c.value.value_or("(absent)");
  }
}

TEST(NormalizeETag, Table) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"W/\"abc\"", "abc"},
                                         {"\"abc\"", "abc"},
                                         {"\"", "\""},
                                         {"W/", ""},
                                         {"  W/ \"sha256:x\"  ", "sha256:x"},
                                         {"plain", "plain"}}) {
    EXPECT_EQ(NormalizeETag(c.in), c.want) << c.in;
  }
}

TEST(AdvertisedNames, Table) {
  EXPECT_TRUE(AdvertisedNames("")->empty());
  EXPECT_TRUE(AdvertisedNames("null")->empty());
  EXPECT_EQ(*AdvertisedNames(R"(["a","","b","a"])"), (std::set<std::string>{"a", "b"}));
  for (const char* bad : {"\"a\"", "1", "{}", "[1]", "[\"a\",null]"}) EXPECT_FALSE(AdvertisedNames(bad)) << bad;
}

TEST(EscapePathSegment, AnswersCannotSteerPaths) {
  EXPECT_EQ(EscapePathSegment("0b7c6d8e-1f2a-4b3c-9d4e-5f6a7b8c9d0e"), "0b7c6d8e-1f2a-4b3c-9d4e-5f6a7b8c9d0e");
  EXPECT_EQ(EscapePathSegment("../../v1/ingest"), "..%2F..%2Fv1%2Fingest");
  EXPECT_EQ(EscapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(EscapePathSegment("a?b#c d"), "a%3Fb%23c%20d");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
}

TEST(NextRefreshAfter, HalfLifeWithAFloor) {
  const auto t0 = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(NextRefreshAfter(t0, t0 + 1h, t0), 30min);
  EXPECT_EQ(NextRefreshAfter(t0, t0 + 1h, t0 + 40min), 60s);
  EXPECT_EQ(NextRefreshAfter(t0, t0 + 1h, t0 + 29min + 30s), 60s);
  EXPECT_EQ(NextRefreshAfter(t0, t0 + 1h, t0 + 10min), 20min);
}

TEST(TenantPinMismatchError, TextAndStatus) {
  Error e = MakeTenantPinMismatchError("", "");
  EXPECT_EQ(e.Text(),
            "the platform refused registration (409 tenant_pin_mismatch): this install bundle is pinned to org "
            "(unknown), but the deploy token belongs to a different org (the platform did not say which). Reinstall "
            "with the install bundle for the token's tenant, or with a deploy token from org (unknown)");
  EXPECT_EQ(StatusCode(e), 409);
  ASSERT_NE(As<StatusError>(e), nullptr);
  EXPECT_EQ(As<StatusError>(e)->op, "register");
  EXPECT_EQ(MakeStatusError("heartbeat", 503).Text(), "heartbeat returned status 503");
}

}  // namespace
}  // namespace tovra::cloud
