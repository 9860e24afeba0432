#include "internal/json/scan.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/json/errors.h"
#include "internal/json/escape_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovra::json::scan {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

inline int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at p (p[0] == '\\'), or -1.
inline int ReadU4(const unsigned char* p, const unsigned char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int v = 0;
  for (int i = 2; i < 6; ++i) {
    int h = HexVal(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Writes the UTF-8 form of r at w; returns the end. The escape it comes from
// is at least as long.
inline char* PutUtf8(char* w, std::uint32_t r) {
  if (r < 0x80) {
    *w++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *w++ = static_cast<char>(0xC0 | (r >> 6));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (r >> 12));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (r >> 18));
    *w++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return w;
}

inline bool Fail(ScanError* err, std::size_t offset, const char* context) {
  err->offset = offset;
  err->context = context;
  err->eof = false;
  return false;
}

inline bool FailEof(ScanError* err, std::size_t offset) {
  err->offset = offset;
  err->context = "";
  err->eof = true;
  return false;
}

}  // namespace

std::size_t LeadingObjectEnd(std::string_view in) {
  std::size_t i = SkipSpace(in, 0);
  if (i >= in.size() || in[i] != '{') return std::string_view::npos;
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

bool ValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if (_mm_movemask_epi8(v) != 0) break;
      p += 16;
    }
    if (p >= end) break;
#endif
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = Utf8SeqLen(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void Arena::Grow(std::size_t n) {
  std::size_t want = std::max(size_ + n, cap_ * 2);
  auto next = std::make_unique_for_overwrite<char[]>(want);
  if (size_ != 0) std::memcpy(next.get(), buf_.get(), size_);
  buf_ = std::move(next);
  cap_ = want;
}

bool ScanString(std::string_view in, std::size_t& pos, Arena* arena, StringRef* out, ScanError* err) {
  const auto* base = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = base + in.size();
  const auto* p = base + pos + 1;  // after the opening quote
  const auto* run = p;             // start of bytes not yet copied (decoding mode)
  bool decoding = false;
  std::size_t arena_begin = 0;
  // Write position in the arena while decoding. Every escape decodes to at
  // most its own length, so room for the rest of the input suffices until an
  // invalid byte (1 byte in, 3 out) asks for more.
  char* w = nullptr;

  auto start_decoding = [&]() {
    decoding = true;
    arena_begin = arena->size();
    arena->Reserve(static_cast<std::size_t>(end - run) + 4);
    w = arena->end();
  };
  auto copy_run = [&]() {
    std::size_t n = static_cast<std::size_t>(p - run);
    std::memcpy(w, run, n);
    w += n;
  };

  for (;;) {
    p += FindStringSpecial(p, end);
    if (p >= end) return FailEof(err, in.size());
    unsigned char c = *p;
    if (c == '"') {
      if (decoding) {
        copy_run();
        arena->CommitTo(w);
        *out = StringRef{arena_begin, arena->size() - arena_begin, true};
      } else {
        *out = StringRef{pos + 1, static_cast<std::size_t>(p - (base + pos + 1)), false};
      }
      pos = static_cast<std::size_t>(p + 1 - base);
      return true;
    }
    if (c < 0x20) return Fail(err, static_cast<std::size_t>(p - base), "in string literal");
    if (c >= 0x80) {
      std::size_t n = Utf8SeqLen(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
      if (!decoding) start_decoding();
      copy_run();
      arena->CommitTo(w);
      arena->Reserve(static_cast<std::size_t>(end - p) + 4);
      w = arena->end();
      std::memcpy(w, kReplacement, 3);
      w += 3;
      ++p;
      run = p;
      continue;
    }
    // Backslash.
    if (!decoding) start_decoding();
    copy_run();
    if (end - p < 2) return FailEof(err, in.size());
    unsigned char e = p[1];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return Fail(err, static_cast<std::size_t>(p + 1 - base), "in string escape code");
    }
    if (simple != 0) {
      *w++ = simple;
      p += 2;
      run = p;
      continue;
    }
    for (int i = 2; i < 6; ++i) {
      if (p + i >= end) return FailEof(err, in.size());
      if (HexVal(p[i]) < 0) {
        return Fail(err, static_cast<std::size_t>(p + i - base), "in \\u hexadecimal character escape");
      }
    }
    std::uint32_t r = static_cast<std::uint32_t>(ReadU4(p, end));
    p += 6;
    if (r >= 0xD800 && r < 0xE000) {
      // A high surrogate takes the next escape only when that one is a low
      // surrogate; anything else leaves U+FFFD and is read on its own.
      int r2 = r < 0xDC00 ? ReadU4(p, end) : -1;
      if (r2 >= 0xDC00 && r2 < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<std::uint32_t>(r2) - 0xDC00);
        p += 6;
      } else {
        r = 0xFFFD;
      }
    }
    w = PutUtf8(w, r);
    run = p;
  }
}

bool ScanNumber(std::string_view in, std::size_t& pos, ScanError* err) {
  const std::size_t n = in.size();
  std::size_t i = pos;
  auto digit = [&](std::size_t k) { return k < n && in[k] >= '0' && in[k] <= '9'; };
  if (i < n && in[i] == '-') ++i;
  if (i >= n) return FailEof(err, n);
  if (in[i] == '0') {
    ++i;
  } else if (digit(i)) {
    while (digit(i)) ++i;
  } else {
    return Fail(err, i, "in numeric literal");
  }
  if (i < n && in[i] == '.') {
    ++i;
    if (i >= n) return FailEof(err, n);
    if (!digit(i)) return Fail(err, i, "after decimal point in numeric literal");
    while (digit(i)) ++i;
  }
  if (i < n && (in[i] == 'e' || in[i] == 'E')) {
    ++i;
    if (i < n && (in[i] == '+' || in[i] == '-')) ++i;
    if (i >= n) return FailEof(err, n);
    if (!digit(i)) return Fail(err, i, "in exponent of numeric literal");
    while (digit(i)) ++i;
  }
  pos = i;
  return true;
}

bool ScanLiteral(std::string_view in, std::size_t& pos, std::string_view word, ScanError* err) {
  static constexpr const char* kContexts[3][5] = {
      {"", "in literal true (expecting 'r')", "in literal true (expecting 'u')",
       "in literal true (expecting 'e')", ""},
      {"", "in literal false (expecting 'a')", "in literal false (expecting 'l')",
       "in literal false (expecting 's')", "in literal false (expecting 'e')"},
      {"", "in literal null (expecting 'u')", "in literal null (expecting 'l')",
       "in literal null (expecting 'l')", ""},
  };
  const int row = word[0] == 't' ? 0 : word[0] == 'f' ? 1 : 2;
  for (std::size_t k = 1; k < word.size(); ++k) {
    std::size_t at = pos + k;
    if (at >= in.size()) return FailEof(err, in.size());
    if (in[at] != word[k]) return Fail(err, at, kContexts[row][k]);
  }
  pos += word.size();
  return true;
}

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // A stray byte shows as the Latin-1 character of that value.
  if (c < 0xA0 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  s.push_back(static_cast<char>(0xC0 | (c >> 6)));
  s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  s.push_back('\'');
  return s;
}

Error ToError(const ScanError& err, std::string_view in, std::string_view eof_text) {
  std::string text;
  if (err.eof || err.offset >= in.size()) {
    text = std::string(eof_text);
  } else {
    text = "invalid character " + QuoteChar(static_cast<unsigned char>(in[err.offset])) + " " + err.context;
  }
  return Error(std::move(text)).WithDetail(std::make_shared<SyntaxError>(err.offset));
}

}  // namespace tovra::json::scan
