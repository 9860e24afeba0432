#include "pkg/hookwire/notice.h"

#include <gtest/gtest.h>

namespace tovra::hookwire {
namespace {

TEST(Notice, EncodesInOrderWithOmissions) {
  struct Case {
    Notice n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Notice{}, R"({"lane":"","summary":"","at_unix":0})"},
      {Notice{"network", "", "blocked", "", 0, 1700000000},
       R"({"lane":"network","summary":"blocked","at_unix":1700000000})"},
      {Notice{"network", "r1", "s", "api.example.com:443", 3, -1},
       R"({"lane":"network","rule":"r1","summary":"s","detail":"api.example.com:443","count":3,"at_unix":-1})"},
      {Notice{"l", "", "<b>&\"\xe2\x80\xa8", "", 0, 0},
       R"({"lane":"l","summary":"\u003cb\u003e\u0026\"\u2028","at_unix":0})"},
      {Notice{"l", "", "bad\xff", "", 0, 0}, R"({"lane":"l","summary":"bad\ufffd","at_unix":0})"},
  };
  for (const auto& c : cases) {
    auto got = MarshalNotice(c.n);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Notice, DecodesFoldedKeysIgnoresUnknownAndNullKeepsAll) {
  auto doc = json::Parse(R"({"LANE":"network","rule":"r","summary":"s","detail":"d","count":2,"at_unix":5,"x":1})");
  ASSERT_TRUE(doc.has_value());
  Notice n;
  ASSERT_TRUE(DecodeNotice(doc->Root(), &n));
  EXPECT_EQ(n, (Notice{"network", "r", "s", "d", 2, 5}));

  auto null_doc = json::Parse("null");
  ASSERT_TRUE(null_doc.has_value());
  ASSERT_TRUE(DecodeNotice(null_doc->Root(), &n));
  EXPECT_EQ(n.lane, "network");

  auto bad = json::Parse(R"({"count":"3"})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(DecodeNotice(bad->Root(), &n));
}

TEST(Notice, RoundTrip) {
  const Notice n{"network", "rule-7", "3 further", "[::1]:8443", 3, 1700000001};
  auto text = MarshalNotice(n);
  ASSERT_TRUE(text.has_value());
  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc.has_value());
  Notice back;
  ASSERT_TRUE(DecodeNotice(doc->Root(), &back));
  EXPECT_EQ(back, n);
}

}  // namespace
}  // namespace tovra::hookwire
