#include "pkg/hookwire/bound.h"

#include <gtest/gtest.h>

#include "internal/json/document.h"

namespace tovra::hookwire {
namespace {

const std::string kMarkerJSON = "\"\xe2\x80\xa6[tovra:truncated]\"";

TEST(Bound, MarkerSizes) {
  EXPECT_EQ(kTruncatedMarker.size(), 20u);
  EXPECT_EQ(DroppedToolInput(), kMarkerJSON);
  EXPECT_EQ(DroppedToolInput().size(), 22u);
}

TEST(Bound, WithinBudgetUnchanged) {
  auto got = BoundToolInput(R"({ "b" : 1 })", 11);
  EXPECT_EQ(got.input, R"({ "b" : 1 })");
  EXPECT_TRUE(got.shortened.empty());
  EXPECT_TRUE(got.replaced.empty());
}

TEST(Bound, NonObjectBecomesOneMarkedString) {
  const std::string raw = "[" + std::string(100, '1') + "]";
  auto got = BoundToolInput(raw, 60);
  EXPECT_EQ(got.replaced, std::vector<std::string>{"(non-object tool_input)"});
  EXPECT_TRUE(got.shortened.empty());
  EXPECT_LE(got.input.size(), 60u);
  auto doc = json::Parse(got.input);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(doc->Root().IsString());
  const std::string text(doc->Root().String());
  EXPECT_TRUE(text.starts_with("[111"));
  EXPECT_TRUE(text.ends_with(kTruncatedMarker));
  // Largest prefix: one more byte would not fit.
  EXPECT_GE(got.input.size(), 59u);
}

TEST(Bound, LongStringIsCutAndOthersKept) {
  const std::string raw = R"({"command":")" + std::string(5000, 'c') + R"(","z":1,"a":"keep"})";
  auto got = BoundToolInput(raw, 1000);
  EXPECT_EQ(got.shortened, std::vector<std::string>{"command"});
  EXPECT_TRUE(got.replaced.empty());
  EXPECT_LE(got.input.size(), 1000u);
  EXPECT_GE(got.input.size(), 997u);
  auto doc = json::Parse(got.input);
  ASSERT_TRUE(doc.has_value());
  // Members come out in ascending key order.
  auto members = doc->Root().Members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "command");
  EXPECT_EQ(members[2].key, "z");
  EXPECT_EQ(members[0].value.String(), "keep");
  EXPECT_TRUE(std::string(members[1].value.String()).ends_with(kTruncatedMarker));
}

TEST(Bound, LargeNonStringMemberIsReplaced) {
  std::string arr = "[";
  for (int i = 0; i < 500; ++i) arr += (i ? ",1" : "1");
  arr += "]";
  const std::string raw = R"({"edits":)" + arr + R"(,"path":"/a"})";
  auto got = BoundToolInput(raw, 100);
  EXPECT_EQ(got.replaced, std::vector<std::string>{"edits"});
  EXPECT_EQ(got.input, R"({"edits":)" + kMarkerJSON + R"(,"path":"/a"})");
}

TEST(Bound, TinyBudgetYieldsTheMarker) {
  auto got = BoundToolInput(R"({"a":"0123456789012345678901234567890"})", 10);
  EXPECT_EQ(got.input, kMarkerJSON);
  EXPECT_EQ(got.replaced, std::vector<std::string>{"(key names exceed budget)"});
  auto arr = BoundToolInput("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", 5);
  EXPECT_EQ(arr.input, kMarkerJSON);
}

TEST(Bound, CutNeverSplitsACharacter) {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "\xc3\xa9";  // é
  const std::string raw = R"({"t":")" + s + R"("})";
  for (std::int64_t budget = 40; budget < 60; ++budget) {
    auto got = BoundToolInput(raw, budget);
    auto doc = json::Parse(got.input);
    ASSERT_TRUE(doc.has_value()) << budget;
    EXPECT_LE(static_cast<std::int64_t>(got.input.size()), budget);
    EXPECT_EQ(std::string(doc->Root().Members()[0].value.String()).find("\xef\xbf\xbd"), std::string::npos);
  }
}

}  // namespace
}  // namespace tovra::hookwire
