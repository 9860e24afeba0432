#include "internal/textutil/hidden.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <utf8proc.h>

namespace tovra::textutil {
namespace {

TEST(IsHiddenOrControlTest, UnicodeVersion) {
  EXPECT_EQ(std::string_view(utf8proc_unicode_version()), "15.0.0");
}

TEST(IsHiddenOrControlTest, Table) {
  struct Case {
    char32_t c;
    bool want;
  };
  const std::vector<Case> cases = {
      {U'\u200B', true},   // zero width space (format)
      {U'\u202E', true},   // right-to-left override
      {U'\uFE0F', true},   // variation selector 16
      {U'\U000E0041', true},  // tag letter A
      {U'\u3164', true},   // hangul filler (a letter, default-ignorable)
      {U'\uFFA0', true},   // halfwidth hangul filler
      {U'\u115F', true},   // hangul choseong filler
      {U'\u034F', true},   // combining grapheme joiner (a mark, default-ignorable)
      {U'\u180B', true},   // Mongolian free variation selector (a mark)
      {U'\U000E0100', true},  // variation selector 17
      {U'\u2800', true},   // braille pattern blank (a symbol)
      {U'\U00016FE4', true},  // Khitan small script filler
      {U'\U0001D159', true},  // musical symbol null notehead
      {U'\uE000', true},   // private use
      {U'\U0010FFFD', true},  // private use, plane 16
      {U'\u2028', true},   // line separator
      {U'\u2029', true},   // paragraph separator
      {U'\u0000', true},
      {U'\n', true},
      {U'\u007F', true},
      {U'\u0085', true},
      {U'\u00AD', true},   // soft hyphen (format)
      {U'\uFEFF', true},   // byte order mark
      {0xD800, true},      // surrogate
      {0x0378, true},      // unassigned
      {0x110000, true},    // beyond Unicode
      {U'a', false},
      {U'\u00E9', false},
      {U' ', false},
      {U'\u3000', false},  // ideographic space
      {U'\u00A0', false},  // no-break space (a space separator)
      {U'\u0301', false},  // combining acute accent
      {U'\u2801', false},  // braille pattern dots-1
      {U'\U0001F600', false},
      {U'\U0001FAE8', false},  // assigned in Unicode 15.0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHiddenOrControl(c.c), c.want) << std::hex << "U+" << static_cast<unsigned>(c.c);
  }
}

}  // namespace
}  // namespace tovra::textutil
