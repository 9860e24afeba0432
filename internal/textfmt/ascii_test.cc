#include "internal/textfmt/ascii.h"

#include <string_view>

#include <gtest/gtest.h>

namespace tovra::textfmt {
namespace {

TEST(LowerASCII, OnlyASCIILettersChange) {
  EXPECT_EQ(LowerASCII(""), "");
  EXPECT_EQ(LowerASCII("Tovra-Hook_09 @[`{"), "tovra-hook_09 @[`{");
  // Bytes above ASCII, UTF-8 or not, pass unchanged.
  EXPECT_EQ(LowerASCII("\xc3\x89T\xc3\x89\xff"), "\xc3\x89t\xc3\x89\xff");
  EXPECT_EQ(LowerASCII(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(EqualFoldASCII, Table) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"localhost", "LOCALHOST", true},
      {"a", "ab", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"\xc3\x89", "\xc3\xa9", false},  // no folding above ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace tovra::textfmt
