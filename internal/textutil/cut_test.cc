#include "internal/textutil/cut.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::textutil {
namespace {

const std::string kTwoByte = "\xC3\xA9";          // é
const std::string kThreeByte = "\xE2\x82\xAC";    // €
const std::string kFourByte = "\xF0\x9F\x98\x80"; // 😀

TEST(CutIndexTest, Table) {
  struct Case {
    std::string s;
    std::int64_t n;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {kTwoByte + "ab", 1, 0},
      {kTwoByte + "ab", 2, 2},
      {kTwoByte + "ab", 3, 3},
      {kFourByte, 1, 0},
      {kFourByte, 2, 0},
      {kFourByte, 3, 0},
      {kFourByte + "x", 4, 4},
      {"\x80\x80\x80\x80\x80", 4, 4},
      {"\x80\x80\x80\x80\x80", 2, 2},
      {"abc", 10, 3},
      {"abc", 3, 3},
      {"abc", 0, 0},
      {"abc", -5, 0},
      {"", 0, 0},
      {"", 4, 0},
      {"a" + kThreeByte, 2, 1},
      {"a" + kThreeByte, 3, 1},
      {"a" + kThreeByte + "b", 4, 4},
      // A lead byte promising more than the bytes that follow is cut before it.
      {"ab\xF0\x9F", 3, 2},
      // A stray high byte (0xF8..0xFF) starts a one-byte sequence.
      {"\xF8\x80\x80", 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutIndex(c.s, c.n), c.want) << "s=" << testing::PrintToString(c.s) << " n=" << c.n;
    std::vector<std::uint8_t> bytes(c.s.begin(), c.s.end());
    EXPECT_EQ(CutIndex(std::span<const std::uint8_t>(bytes), c.n), c.want);
    EXPECT_EQ(CutIndex(std::as_bytes(std::span<const std::uint8_t>(bytes)), c.n), c.want);
  }
}

TEST(TailIndexTest, Table) {
  struct Case {
    std::string s;
    std::int64_t n;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"abc" + kThreeByte, 2, 6},
      {"abc" + kThreeByte, 3, 3},
      {"abc" + kThreeByte, 4, 2},
      {"abc" + kThreeByte, 6, 0},
      {"abc" + kThreeByte, 60, 0},
      {"abc" + kThreeByte, 0, 6},
      {"abc" + kThreeByte, -1, 6},
      {kFourByte + "ab", 3, 4},
      {"abcdef", 2, 4},
      {"\x80\x80\x80\x80\x80", 1, 4},
      {"", 3, 0},
  };
  for (const Case& c : cases) {
    const std::size_t got = TailIndex(c.s, c.n);
    EXPECT_EQ(got, c.want) << "s=" << testing::PrintToString(c.s) << " n=" << c.n;
    if (c.n >= 0) {
      EXPECT_LE(c.s.size() - got, static_cast<std::size_t>(c.n));
    }
  }
}

TEST(TruncateTest, WithEllipsis) {
  const std::string ten = "0123456789";
  EXPECT_EQ(TruncateWithEllipsis(ten, 4), "0123...");
  EXPECT_EQ(TruncateWithEllipsis(ten, 10), ten);
  EXPECT_EQ(TruncateWithEllipsis(ten, 0), "...");
  EXPECT_EQ(TruncateWithEllipsis(ten, -3), "...");
  EXPECT_EQ(TruncateWithEllipsis("", 0), "");
  EXPECT_EQ(TruncateWithEllipsis("", -1), "");
  EXPECT_EQ(TruncateWithEllipsis("a" + kFourByte, 3), "a...");
}

TEST(TruncateTest, BytesNeverAddsAMarkNorExceedsTheBudget) {
  const std::string s = "ab" + kTwoByte + kThreeByte + kFourByte + "z";
  for (std::int64_t n = 1; n <= static_cast<std::int64_t>(s.size()) + 2; ++n) {
    const std::string got = TruncateBytes(s, n);
    EXPECT_LE(got.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(got, s.substr(0, got.size()));
    EXPECT_EQ(got.size(), CutIndex(s, n));
  }
  EXPECT_EQ(TruncateBytes(s, 0), "");
  EXPECT_EQ(TruncateBytes(s, -1), "");
  EXPECT_EQ(TruncateBytes("", -1), "");
}

}  // namespace
}  // namespace tovra::textutil
