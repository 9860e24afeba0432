#include "internal/textfmt/space.h"

#include <cstddef>

#include "internal/textfmt/utf8.h"

namespace tovra::textfmt {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// s without leading and trailing white space runes that lie below `below`,
// each rune decoded by the strict rules of utf8.h.
std::string_view TrimSpaceBelow(std::string_view s, char32_t below) {
  auto space = [below](const DecodedRune& d) { return d.valid && d.rune < below && IsSpaceRune(d.rune); };
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!space(d)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // The last rune, read backwards: its start is
    // at most four bytes back, and a sequence that does not end exactly at the
    // end of s is one invalid byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const DecodedRune d = DecodeRune(s.substr(start));
    if (d.size != s.size() - start || !space(d)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return TrimSpaceBelow(s, 0x110000); }

std::string_view TrimSpaceASCII(std::string_view s) { return TrimSpaceBelow(s, 0x80); }

std::string_view TrimSpaceLatin1(std::string_view s) { return TrimSpaceBelow(s, 0x100); }

std::vector<std::string> FieldsASCII(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace tovra::textfmt
