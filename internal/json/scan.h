// The lexical layer of the JSON reader: white space, strings, numbers and
// literals, with the exact syntax of RFC 8259 and the reader's repairs
// (invalid UTF-8 and lone surrogate escapes become U+FFFD).
// The document parser and the canonical form are built on it; other packages
// use Parse (document.h) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::json::scan {

// Growable storage for decoded strings; grows without zero-filling and only
// where a decoded string could outgrow its input bytes.
class Arena {
 public:
  const char* data() const { return buf_.get(); }
  std::size_t size() const { return size_; }
  // Room for at least n more bytes; may move the buffer.
  void Reserve(std::size_t n) {
    if (cap_ - size_ < n) Grow(n);
  }
  char* end() { return buf_.get() + size_; }
  // Marks the bytes written up to p (within the reserved room) as used.
  void CommitTo(const char* p) { size_ = static_cast<std::size_t>(p - buf_.get()); }
  void Append(std::string_view s) {
    Reserve(s.size());
    std::memcpy(end(), s.data(), s.size());
    size_ += s.size();
  }
  void Clear() { size_ = 0; }

 private:
  void Grow(std::size_t n);
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Where and why lexing stopped. `context` completes the message
// "invalid character 'c' <context>"; `eof` marks input that ended early.
struct ScanError {
  std::size_t offset = 0;
  const char* context = "";
  bool eof = false;
};

// The decoded text of a string token: either a view of the input (no escape
// and no invalid byte inside) or a range of the caller's arena.
struct StringRef {
  std::size_t begin = 0;
  std::size_t size = 0;
  bool in_arena = false;
};

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t SkipSpace(std::string_view in, std::size_t pos) {
  while (pos < in.size() && IsSpace(static_cast<unsigned char>(in[pos]))) ++pos;
  return pos;
}

// The end (one past its closing brace) of a JSON object that opens in (after
// white space), found by its brackets outside strings; npos when in does not
// open with '{' or ends first. The object itself is not validated: callers
// parse the prefix it marks.
std::size_t LeadingObjectEnd(std::string_view in);

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes
// at p do not start one (overlong forms, surrogates and values above
// U+10FFFF included). p < end. Inline: the reader and the writer run it on
// every non-ASCII byte.
inline std::size_t Utf8SeqLen(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::ptrdiff_t avail = end - p;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// True when the whole text is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

// Reads the string token whose opening quote is at in[pos]. On success pos is
// just after the closing quote and *out tells where the decoded text is; the
// decoded text is appended to *arena only when it differs from the input.
bool ScanString(std::string_view in, std::size_t& pos, Arena* arena, StringRef* out,
                ScanError* err);

// Reads the number token starting at in[pos] ('-' or a digit). A number ends at
// the first byte that cannot continue it; the caller judges that byte.
bool ScanNumber(std::string_view in, std::size_t& pos, ScanError* err);

// Reads the literal word ("true", "false" or "null") whose first byte is at in[pos].
bool ScanLiteral(std::string_view in, std::size_t& pos, std::string_view word, ScanError* err);

// An offending byte as a message shows it: 'x', '\n', '\x01', '"'.
std::string QuoteChar(unsigned char c);

// The error value for a lexing stop: the text ("invalid character 'x' in
// string literal", or eof_text for input that ended early) with a SyntaxError
// detail carrying the offset.
Error ToError(const ScanError& err, std::string_view in, std::string_view eof_text);

}  // namespace tovra::json::scan
