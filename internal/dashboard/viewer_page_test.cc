#include "internal/dashboard/viewer_page.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/hidden_ranges.h"
#include "internal/dashboard/server_test_support.h"
#include "internal/json/document.h"
#include "internal/textutil/hidden.h"

namespace tovra::dashboard {
namespace {

using testing::ServerFixture;

TEST(HiddenRanges, MaximalRunsInTheirJSONForm) {
  struct Case {
    std::string name;
    std::function<bool(char32_t)> hidden;
    std::string want;
  };
  const Case cases[] = {
      {"none", [](char32_t) { return false; }, "[]"},
      {"two runs", [](char32_t c) { return c <= 2 || c == 5; }, "[[0,2],[5,5]]"},
      {"a run at the top", [](char32_t c) { return c >= 0x10FFFE; }, "[[1114110,1114111]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(HiddenRangesJSON(c.hidden), c.want) << c.name;
}

TEST(HiddenRanges, TheViewerRangesAreExactlyTheHiddenCodePoints) {
  const std::string& text = ViewerHiddenRanges();
  EXPECT_EQ(&text, &ViewerHiddenRanges());
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  std::vector<bool> listed(0x110000, false);
  std::int64_t prev_last = -2;
  for (const json::Value run : doc->Root().Elements()) {
    const std::int64_t first = *run.Elements()[0].Int64();
    const std::int64_t last = *run.Elements()[1].Int64();
    ASSERT_LE(first, last);
    ASSERT_GT(first, prev_last + 1) << "runs must be sorted and maximal";
    prev_last = last;
    for (std::int64_t c = first; c <= last; ++c) listed[static_cast<std::size_t>(c)] = true;
  }
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(listed[c], textutil::IsHiddenOrControl(c)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {char32_t{0x202E}, char32_t{0x200B}, char32_t{9}, char32_t{10}}) EXPECT_TRUE(listed[c]);
  EXPECT_FALSE(listed[0x20]);
}

class ViewerRoute : public ServerFixture {};

TEST_F(ViewerRoute, PublicFilledInAndTheSameEveryTime) {
  // A data folder whose name needs JSON escaping, and could end the script.
  const std::filesystem::path odd = env_.Path("da\"ta\\x</script>");
  Make({.data_dir = odd.string()});
  const RecordedResponse first = Do({.target = "/viewer"});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(first.body, ::testing::HasSubstr("<title>Tovra Live Events</title>"));
  EXPECT_EQ(first.body.find(kHiddenRangesPlaceholder), std::string::npos);
  EXPECT_EQ(first.body.find(kTokenPathPlaceholder), std::string::npos);
  EXPECT_EQ(first.body.find("TOVRA_HIDDEN_RANGES"), std::string::npos);
  EXPECT_EQ(first.body.find(srv_->DashboardToken()), std::string::npos);
  EXPECT_THAT(first.body, ::testing::HasSubstr("const HIDDEN = " + ViewerHiddenRanges() + ";"));
  std::string want_path = odd.string() + "/dashboard-token";
  std::string escaped;
  for (char c : want_path) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '<') {
      escaped += "\\u003c";
    } else if (c == '>') {
      escaped += "\\u003e";
    } else {
      escaped += c;
    }
  }
  EXPECT_THAT(first.body, ::testing::HasSubstr("const TOKEN_PATH = \"" + escaped + "\";"));
  EXPECT_EQ(first.body.find("</script>\""), std::string::npos);

  for (const char* method : {"GET", "POST", "DELETE"}) {
    const RecordedResponse again = Do({.method = method, .target = "/viewer"});
    EXPECT_EQ(again.status, 200) << method;
    EXPECT_EQ(again.body, first.body) << method;
  }
  EXPECT_EQ(Do({.target = "/viewer", .peer = "192.168.1.9:5000"}).status, 403);
}

}  // namespace
}  // namespace tovra::dashboard
