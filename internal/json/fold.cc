#include "internal/json/fold.h"

#include <cstdint>

#include <utf8proc.h>

#include "internal/json/scan.h"

namespace tovra::json {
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

std::string FoldName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const auto* end = p + key.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(UpperAscii(*p)));
      ++p;
      continue;
    }
    utf8proc_int32_t r = 0xFFFD;
    std::size_t n = scan::Utf8SeqLen(p, end);
    if (n == 0) {
      n = 1;
    } else {
      utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(n), &r);
    }
    r = utf8proc_toupper(utf8proc_tolower(r));
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(r, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    p += n;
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

}  // namespace tovra::json
