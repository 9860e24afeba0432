#include "internal/utf8bom/utf8bom.h"

#include <gtest/gtest.h>

namespace tovra::utf8bom {
namespace {

using namespace std::string_literals;

TEST(Utf8bomTest, Decode) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;  // the bytes, or the error text
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{}"s, true, "{}"},
      {"\xFF\xFE{\0}\0"s, true, "{}"},
      {"\xFE\xFF\0{\0}"s, true, "{}"},
      {"\xFF\xFE{"s, false, "UTF-16LE document has an odd byte length (3): truncated or not UTF-16"},
      {"\xFE\xFF\0{\0"s, false, "UTF-16BE document has an odd byte length (5): truncated or not UTF-16"},
      {"\xFF\xFE\0\0"s, false, "unsupported encoding: UTF-32LE byte order mark"},
      // A UTF-16LE file that starts with U+0000 looks the same.
      {"\xFF\xFE\0\0{\0"s, false, "unsupported encoding: UTF-32LE byte order mark"},
      {"\0\0\xFE\xFF"s, false, "unsupported encoding: UTF-32BE byte order mark"},
      {"{}", true, "{}"},
      {"", true, ""},
      {"\xEF\xBB", true, "\xEF\xBB"},
      {"\xFF\xFE"s, true, ""},
      // U+00E9, U+20AC, U+1F600 as a surrogate pair.
      {"\xFF\xFE\xE9\0\xAC\x20\x3D\xD8\x00\xDE"s, true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFE\xFF\xD8\x3D\xDE\x00"s, true, "\xF0\x9F\x98\x80"},
      // Unpaired surrogates: a lone high one before a letter, a lone low one, a high one at the end.
      {"\xFF\xFE\x3D\xD8\x41\0\x00\xDE\x3D\xD8"s, true, "\xEF\xBF\xBD" "A" "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.has_value()) << c.out;
      EXPECT_EQ(got.error().Text(), c.out);
    }
  }
  EXPECT_TRUE(Is(Decode("\xFF\xFE\0\0"s).error(), kErrUnsupportedEncoding));
  EXPECT_FALSE(Is(Decode("\xFF\xFE{"s).error(), kErrUnsupportedEncoding));
}

TEST(Utf8bomTest, DecodeJSON) {
  const std::vector<std::string> inputs = {
      "{\"name\":\"x\",\"n\":3}",
      "\xEF\xBB\xBF{\"name\":\"x\",\"n\":3}",
      "\xFF\xFE{\0\"\0n\0a\0m\0e\0\"\0:\0\"\0x\0\"\0,\0\"\0n\0\"\0:\0003\0}\0"s,
  };
  for (const auto& in : inputs) {
    std::string name;
    int64_t n = 0;
    json::Fields f("Rec");
    f.String("name", &name).Int("n", &n);
    auto st = DecodeJSON(in, f);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(name, "x");
    EXPECT_EQ(n, 3);
  }
  json::Fields f("Rec");
  auto bad = DecodeJSON("\xFF\xFE\0\0"s, f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), kErrUnsupportedEncoding));
  EXPECT_FALSE(DecodeJSON("{", f).has_value());
}

TEST(Utf8bomTest, Strip) {
  EXPECT_EQ(Strip("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(Strip("\xEF\xBB\xBF\xEF\xBB\xBF"), "\xEF\xBB\xBF");
  EXPECT_EQ(Strip("\xFF\xFE{\0"s), "\xFF\xFE{\0"s);
  EXPECT_EQ(Strip(""), "");
}

}  // namespace
}  // namespace tovra::utf8bom
