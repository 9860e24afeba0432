#include "internal/log/escape.h"

#include <gtest/gtest.h>

namespace tovra::log {
namespace {

TEST(EscapeControls, OneMessageStaysOnOneLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"col1\tcol2", "col1\\tcol2"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"bell\a esc\x1b[31m del\x7f", "bell\\x07 esc\\x1b[31m del\\x7f"},
      {"back\\slash stays", "back\\slash stays"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"nel\xc2\x85 csi\xc2\x9b", "nel\\u0085 csi\\u009b"},
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
      {"lone\x85 byte", "lone\\x85 byte"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"big\xf4\x90\x80\x80", "big\\xf4\\x90\\x80\\x80"},
      {"x\ntovra:error forged", "x\\ntovra:error forged"},
  };
  for (const Case& c : cases) {
    std::string got = EscapeControls(c.in);
    EXPECT_EQ(got, c.want) << "input " << testing::PrintToString(c.in);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(got.find('\r'), std::string::npos);
  }
}

TEST(Utf8CutPoint, NeverSplitsASequence) {
  std::string s = "ab\xe2\x82\xac" "cd";  // a b EURO c d
  EXPECT_EQ(Utf8CutPoint(s, 0), 0u);
  EXPECT_EQ(Utf8CutPoint(s, 2), 2u);
  EXPECT_EQ(Utf8CutPoint(s, 3), 2u);
  EXPECT_EQ(Utf8CutPoint(s, 4), 2u);
  EXPECT_EQ(Utf8CutPoint(s, 5), 5u);
  EXPECT_EQ(Utf8CutPoint(s, 100), s.size());
}

}  // namespace
}  // namespace tovra::log
