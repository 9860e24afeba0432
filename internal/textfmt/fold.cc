#include "internal/textfmt/fold.h"

#include <utf8proc.h>

#include "internal/textfmt/utf8.h"

namespace tovra::textfmt {
namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

inline unsigned char UpperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

}  // namespace

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const auto c = static_cast<unsigned char>(name.front());
    if (c < 0x80) {
      out.push_back(static_cast<char>(UpperAscii(c)));
      name.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(name);
    const auto r = utf8proc_toupper(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune)));
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(r, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    name.remove_prefix(d.size);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (IsAscii(a) && IsAscii(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (UpperAscii(static_cast<unsigned char>(a[i])) != UpperAscii(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  return FoldName(a) == FoldName(b);
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    } else {
      cp = utf8proc_tolower(cp);
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace tovra::textfmt
