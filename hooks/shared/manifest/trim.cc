#include "hooks/shared/manifest/trim.h"

#include <cstddef>

namespace tovra::manifest {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune at the start of s, or 0 when s does not
// start with one (invalid UTF-8 is never white space).
std::size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return IsSpaceRune(b0) ? 1 : 0;
  std::size_t n = 0;
  char32_t r = 0;
  if ((b0 & 0xE0) == 0xC0) { n = 2; r = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; r = b0 & 0x0F; }
  else return 0;  // no white space needs four bytes
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  return IsSpaceRune(r) ? n : 0;
}

// Length of the white-space rune at the end of s, or 0.
std::size_t SpaceAtBack(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[s.size() - n]);
    if ((b & 0xC0) != 0x80) return SpaceAtFront(s.substr(s.size() - n)) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

}  // namespace tovra::manifest
