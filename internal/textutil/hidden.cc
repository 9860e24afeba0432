#include "internal/textutil/hidden.h"

#include "internal/textfmt/quote.h"


namespace tovra::textutil {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

// Variation_Selector.
constexpr Range kVariationSelectors[] = {
    {0x180B, 0x180D}, {0x180F, 0x180F}, {0xFE00, 0xFE0F}, {0xE0100, 0xE01EF}};

// Other_Default_Ignorable_Code_Point.
constexpr Range kOtherDefaultIgnorable[] = {
    {0x034F, 0x034F}, {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x2065, 0x2065},
    {0x3164, 0x3164}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0xE0000, 0xE0000},
    {0xE0002, 0xE001F}, {0xE0080, 0xE00FF}, {0xE01F0, 0xE0FFF}};

// Symbols that draw as an empty cell.
constexpr char32_t kBlankGlyphs[] = {0x2800, 0x16FE4, 0x1D159};

template <std::size_t N>
bool InRanges(char32_t c, const Range (&ranges)[N]) {
  for (const Range& r : ranges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}


}  // namespace

bool IsHiddenOrControl(char32_t c) {
  if (c > 0x10FFFF) return true;
  if (!textfmt::IsGraphicRune(c)) return true;
  if (InRanges(c, kVariationSelectors)) return true;
  if (InRanges(c, kOtherDefaultIgnorable)) return true;
  for (char32_t b : kBlankGlyphs) {
    if (c == b) return true;
  }
  return false;
}

}  // namespace tovra::textutil
