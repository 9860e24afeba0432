#include "internal/log/escape.h"

namespace tovra::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

}  // namespace

size_t ValidUtf8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;  // overlong
    if (c == 0xed) hi = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;  // overlong
    if (c == 0xf4) hi = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return len;
}

size_t Utf8CutPoint(std::string_view s, size_t max) {
  if (max >= s.size()) return s.size();
  size_t n = max;
  // Step back over continuation bytes to the start of the sequence that
  // straddles the cut; at most three steps for valid text.
  for (int steps = 0; n > 0 && steps < 3 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80; ++steps) --n;
  if ((static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) return max;  // not UTF-8 there: cut as is
  return n;
}

void AppendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs nothing.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c >= 0x20 && c < 0x7f) {
        ++run;
        continue;
      }
      if (c < 0x80) break;
      size_t len = ValidUtf8Length(s.substr(run));
      if (len == 0) break;
      if (len == 2 && c == 0xc2 && static_cast<unsigned char>(s[run + 1]) < 0xa0) break;  // C1
      run += len;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {
      AppendHexByte(out, "\\x", c);
      ++i;
    } else if (c == 0xc2 && ValidUtf8Length(s.substr(i)) == 2) {
      AppendHexByte(out, "\\u00", static_cast<unsigned char>(s[i + 1]));
      i += 2;
    } else {
      AppendHexByte(out, "\\x", c);
      ++i;
    }
  }
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s);
  return out;
}

}  // namespace tovra::log
