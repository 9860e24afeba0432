#include "internal/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>

#include "internal/json/document_impl.h"
#include "internal/json/number.h"
#include "internal/json/scan.h"
#include "internal/json/escape_scan.h"

namespace tovra::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What an ASCII byte becomes in a string: itself or its escape, padded to 8
// bytes so that either is stored with one move and no branch.
struct AsciiOut {
  char text[7];
  unsigned char len;
};
static_assert(sizeof(AsciiOut) == 8);

template <bool kHtml>
constexpr std::array<AsciiOut, 128> MakeAsciiTable() {
  std::array<AsciiOut, 128> t{};
  for (unsigned c = 0; c < 128; ++c) t[c] = AsciiOut{{static_cast<char>(c), 0, 0, 0, 0, 0, 0}, 1};
  auto u00 = [&](unsigned c) {
    t[c] = AsciiOut{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], 0}, 6};
  };
  for (unsigned c = 0; c < 0x20; ++c) u00(c);
  if (kHtml) {
    u00('<');
    u00('>');
    u00('&');
  }
  auto two = [&](unsigned c, char e) { t[c] = AsciiOut{{'\\', e, 0, 0, 0, 0, 0}, 2}; };
  two('"', '"');
  two('\\', '\\');
  two('\b', 'b');
  two('\f', 'f');
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  return t;
}

template <bool kHtml>
constexpr std::array<AsciiOut, 128> kAsciiTable = MakeAsciiTable<kHtml>();

// Writes the ASCII byte c (escaped or not) at w; 8 bytes of room.
template <bool kHtml>
inline char* PutAscii(unsigned char c, char* w) {
  const AsciiOut& e = kAsciiTable<kHtml>[c];
  std::memcpy(w, &e, sizeof e);
  return w + e.len;
}

// Writes the sequence whose lead byte (at least 0x80) is at p: copied when it
// is well-formed UTF-8, U+2028/U+2029 escaped, a byte that starts no valid
// sequence as \ufffd. Advances p past what it took.
inline char* PutNonAscii(const unsigned char*& p, const unsigned char* end, char* w) {
  std::size_t len = scan::Utf8SeqLen(p, end);
  if (len == 0) {
    std::memcpy(w, "\\ufffd", 6);
    ++p;
    return w + 6;
  }
  if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    p += 3;
    return w + 6;
  }
  w[0] = static_cast<char>(p[0]);
  w[1] = static_cast<char>(p[1]);
  if (len > 2) w[2] = static_cast<char>(p[2]);
  if (len > 3) w[3] = static_cast<char>(p[3]);
  p += len;
  return w + len;
}

#if defined(__SSE2__)
// Copies the n bytes at p (1 to 15) to w when none needs an escape, checking
// them at once: two overlapping loads of 8 or 4 bytes, or for 1 to 3 bytes
// the first, middle and last byte; the stores overlap the same way. False
// (and nothing kept) when one needs an escape.
template <bool kHtml>
inline bool CopyShortPlain(const unsigned char* p, std::size_t n, char* w) {
  if (n >= 8) {
    std::uint64_t lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + n - 8, 8);
    if (scan::SpecialMask<kHtml>(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo))) != 0) {
      return false;
    }
    std::memcpy(w, &lo, 8);
    std::memcpy(w + n - 8, &hi, 8);
    return true;
  }
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    std::uint64_t both = lo | (static_cast<std::uint64_t>(hi) << 32);
    if ((scan::SpecialMask<kHtml>(_mm_cvtsi64_si128(static_cast<long long>(both))) & 0xFF) != 0) return false;
    std::memcpy(w, &lo, 4);
    std::memcpy(w + n - 4, &hi, 4);
    return true;
  }
  if (n == 0) return false;
  unsigned first = p[0], mid = p[n / 2], last = p[n - 1];
  unsigned word = first | (mid << 8) | (last << 16) | (last << 24);
  if ((scan::SpecialMask<kHtml>(_mm_cvtsi32_si128(static_cast<int>(word))) & 0xF) != 0) return false;
  w[0] = static_cast<char>(first);
  w[n / 2] = static_cast<char>(mid);
  w[n - 1] = static_cast<char>(last);
  return true;
}
#endif

// Writes the escaped form of [p, stop) at w (a sequence that starts before
// stop is finished even past it); returns the end of the output. The caller
// gives room for 6 bytes per input byte, the longest escape, and 24 more:
// stores of 8 and 16 bytes run ahead of what they keep.
//
// Sixteen bytes at a time: a run with nothing to escape is one copy; in one
// that has some, the bytes up to the first special one are copied with the
// run and the other ASCII bytes go through the table without a branch, as
// code and logs put an escape every few bytes. Non-ASCII bytes take the UTF-8
// check one sequence at a time.
template <bool kHtml>
char* EscapeBlock(const unsigned char*& p, const unsigned char* stop, const unsigned char* end, char* w) {
  while (p < stop) {
#if defined(__SSE2__)
    if (stop - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      unsigned special = scan::SpecialMask<kHtml>(v);
      if (special == 0) {
        p += 16;
        w += 16;
        continue;
      }
      // Non-ASCII bytes are special too, so the first special byte comes no
      // later than the first non-ASCII one.
      unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      unsigned first = static_cast<unsigned>(__builtin_ctz(special));
      unsigned ascii = high != 0 ? static_cast<unsigned>(__builtin_ctz(high)) : 16;
      w += first;
      for (unsigned i = first; i < ascii; ++i) w = PutAscii<kHtml>(p[i], w);
      p += ascii;
      if (high != 0) w = PutNonAscii(p, end, w);
      continue;
    }
    // Fewer than 16 bytes left (most keys and short values).
    std::size_t left = static_cast<std::size_t>(stop - p);
    if (CopyShortPlain<kHtml>(p, left, w)) {
      p = stop;
      return w + left;
    }
#endif
    if (*p < 0x80) {
      w = PutAscii<kHtml>(*p++, w);
    } else {
      w = PutNonAscii(p, end, w);
    }
  }
  return w;
}

// Writes text quoted and escaped at w; room for 6 bytes per byte and 26 more.
// Inline, with the common short text that needs no escape handled here.
template <bool kHtml>
inline char* PutString(char* w, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  *w++ = '"';
#if defined(__SSE2__)
  if (text.size() < 16 && CopyShortPlain<kHtml>(p, text.size(), w)) {
    w += text.size();
    *w++ = '"';
    return w;
  }
#endif
  w = EscapeBlock<kHtml>(p, end, end, w);
  *w++ = '"';
  return w;
}

// Appends before (when not 0), the quoted string, then after (when not 0):
// a key with its comma and colon is one reservation. A long text goes in
// blocks, so that the room asked for stays small next to the text.
template <bool kHtml>
void AppendStringImpl(std::string* out, std::string_view text, char before, char after) {
  constexpr std::size_t kBlock = 4096;
  if (text.size() <= kBlock) {
    std::size_t old = out->size();
    out->resize_and_overwrite(old + 6 * text.size() + 30, [&](char* buf, std::size_t) {
      char* w = buf + old;
      if (before != 0) *w++ = before;
      w = PutString<kHtml>(w, text);
      if (after != 0) *w++ = after;
      return static_cast<std::size_t>(w - buf);
    });
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  bool first = true;
  do {
    std::size_t block = std::min<std::size_t>(static_cast<std::size_t>(end - p), kBlock);
    const auto* stop = p + block;
    std::size_t old = out->size();
    // Room for the worst case of the block, a sequence running past it, the
    // quotes and the separators.
    out->resize_and_overwrite(old + 6 * block + 28, [&](char* buf, std::size_t) {
      char* w = buf + old;
      if (first) {
        if (before != 0) *w++ = before;
        *w++ = '"';
      }
      w = EscapeBlock<kHtml>(p, stop, end, w);
      if (p >= end) {
        *w++ = '"';
        if (after != 0) *w++ = after;
      }
      return static_cast<std::size_t>(w - buf);
    });
    first = false;
  } while (p < end);
}

void AppendQuoted(std::string* out, std::string_view text, bool escape_html, char before, char after) {
  if (escape_html) {
    AppendStringImpl<true>(out, text, before, after);
  } else {
    AppendStringImpl<false>(out, text, before, after);
  }
}

// Longest key plus value text that the field helpers write in one piece; a
// longer one takes the block-wise path.
constexpr std::size_t kFusedMax = 1024;

// Compact re-encoding of a parsed value from the document's storage. The tree
// is well formed, so no writer state is kept; a member whose value is a
// scalar is written in one piece with its key.
template <bool kHtml>
void EncodeNode(const Value::Impl& doc, std::uint32_t index, std::string* out) {
  const detail::Node& n = doc.nodes[index];
  switch (n.kind) {
    case Kind::kNull: out->append("null", 4); return;
    case Kind::kBool:
      (n.flags & detail::kFlagTrue) != 0 ? out->append("true", 4) : out->append("false", 5);
      return;
    case Kind::kNumber: out->append(doc.Raw(n)); return;
    case Kind::kString: AppendStringImpl<kHtml>(out, doc.Text(n), 0, 0); return;
    case Kind::kArray: {
      out->push_back('[');
      const std::uint32_t* kid = doc.kids.data() + n.a;
      for (std::uint32_t i = 0; i < n.b; ++i) {
        if (i != 0) out->push_back(',');
        EncodeNode<kHtml>(doc, kid[i], out);
      }
      out->push_back(']');
      return;
    }
    case Kind::kObject: {
      out->push_back('{');
      const std::uint32_t* kid = doc.kids.data() + n.a;
      for (std::uint32_t i = 0; i < n.b; ++i) {
        char comma = i != 0 ? ',' : 0;
        std::string_view key = doc.Text(doc.nodes[kid[2 * i]]);
        const detail::Node& v = doc.nodes[kid[2 * i + 1]];
        std::string_view scalar;
        bool quoted = false;
        switch (v.kind) {
          case Kind::kString: scalar = doc.Text(v); quoted = true; break;
          case Kind::kNumber: scalar = doc.Raw(v); break;
          case Kind::kBool: scalar = (v.flags & detail::kFlagTrue) != 0 ? "true" : "false"; break;
          case Kind::kNull: scalar = "null"; break;
          default: break;
        }
        bool container = v.kind == Kind::kArray || v.kind == Kind::kObject;
        if (container || key.size() + scalar.size() > kFusedMax) {
          AppendStringImpl<kHtml>(out, key, comma, ':');
          EncodeNode<kHtml>(doc, kid[2 * i + 1], out);
          continue;
        }
        std::size_t old = out->size();
        out->resize_and_overwrite(old + 6 * (key.size() + scalar.size()) + 64, [&](char* buf, std::size_t) {
          char* w = buf + old;
          if (comma != 0) *w++ = comma;
          w = PutString<kHtml>(w, key);
          *w++ = ':';
          if (quoted) {
            w = PutString<kHtml>(w, scalar);
          } else {
            std::memcpy(w, scalar.data(), scalar.size());
            w += scalar.size();
          }
          return static_cast<std::size_t>(w - buf);
        });
      }
      out->push_back('}');
      return;
    }
  }
}

// Formats straight into the text; 20 bytes hold any 64-bit integer.
template <class T>
void AppendInteger(std::string* out, T v) {
  std::size_t old = out->size();
  out->resize_and_overwrite(old + 20, [&](char* buf, std::size_t n) {
    return static_cast<std::size_t>(std::to_chars(buf + old, buf + n, v).ptr - buf);
  });
}

}  // namespace

void AppendString(std::string* out, std::string_view text, bool escape_html) {
  AppendQuoted(out, text, escape_html, 0, 0);
}

// Room for a small record's text from the start, so that it does not grow
// through every small size on the way.
Writer::Writer(WriterOptions options) : Writer(std::move(options), 256) {}

Writer::Writer(WriterOptions options, std::size_t reserve) : options_(std::move(options)) {
  out_.reserve(reserve);
}

void Writer::SetError(Error err) {
  if (failed_) return;
  failed_ = true;
  err_ = std::move(err);
}

void Writer::Newline(std::size_t depth) {
  out_.push_back('\n');
  out_ += options_.prefix;
  for (std::size_t i = 0; i < depth; ++i) out_ += options_.indent;
}

int Writer::FusedMemberStart(std::size_t text_size) {
  if (failed_ || options_.indented || text_size > kFusedMax || stack_.empty()) return -1;
  Level& top = stack_.back();
  if (top.kind != '{' || top.has_key) return -1;
  char comma = top.has_items ? ',' : 0;
  top.has_items = true;
  return comma;
}

template <class F>
void Writer::FusedMember(char comma, std::string_view key, std::size_t value_room, F&& put_value) {
  std::size_t old = out_.size();
  out_.resize_and_overwrite(old + 6 * key.size() + value_room + 32, [&](char* buf, std::size_t) {
    char* w = buf + old;
    if (comma != 0) *w++ = comma;
    w = options_.escape_html ? PutString<true>(w, key) : PutString<false>(w, key);
    *w++ = ':';
    w = put_value(w);
    return static_cast<std::size_t>(w - buf);
  });
}

void Writer::BeforeValueSlow() {
  if (stack_.empty()) {
    if (done_) SetError(Error("json: writer: a second top-level value"));
    return;
  }
  Level& top = stack_.back();
  if (top.kind == '{') {
    if (!top.has_key) {
      SetError(Error("json: writer: object member without a key"));
      return;
    }
    top.has_key = false;
    return;
  }
  if (top.has_items) out_.push_back(',');
  top.has_items = true;
  if (options_.indented) Newline(stack_.size());
}

void Writer::Key(std::string_view key) {
  if (failed_) return;
  if (stack_.empty() || stack_.back().kind != '{' || stack_.back().has_key) {
    SetError(Error("json: writer: key outside an object or twice"));
    return;
  }
  Level& top = stack_.back();
  char comma = top.has_items ? ',' : 0;
  top.has_items = true;
  top.has_key = true;
  if (options_.indented) {
    if (comma != 0) out_.push_back(comma);
    Newline(stack_.size());
    AppendString(&out_, key, options_.escape_html);
    out_.append(": ", 2);
    return;
  }
  AppendQuoted(&out_, key, options_.escape_html, comma, ':');
}

void Writer::BeginObject() {
  if (failed_) return;
  BeforeValue();
  if (failed_) return;
  out_.push_back('{');
  stack_.push_back(Level{'{', false, false});
}

void Writer::BeginArray() {
  if (failed_) return;
  BeforeValue();
  if (failed_) return;
  out_.push_back('[');
  stack_.push_back(Level{'[', false, false});
}

void Writer::Close(char open, char close) {
  if (failed_) return;
  if (stack_.empty() || stack_.back().kind != open || stack_.back().has_key) {
    SetError(Error("json: writer: unbalanced close"));
    return;
  }
  bool items = stack_.back().has_items;
  stack_.pop_back();
  if (items && options_.indented) Newline(stack_.size());
  out_.push_back(close);
  if (stack_.empty()) done_ = true;
}

void Writer::EndObject() { Close('{', '}'); }
void Writer::EndArray() { Close('[', ']'); }

void Writer::String(std::string_view text) {
  Scalar([&] { AppendString(&out_, text, options_.escape_html); });
}

void Writer::Int(std::int64_t v) {
  Scalar([&] { AppendInteger(&out_, v); });
}

void Writer::Uint(std::uint64_t v) {
  Scalar([&] { AppendInteger(&out_, v); });
}

void Writer::Double(double v) {
  if (failed_) return;
  if (std::isnan(v)) return SetError(WrapAs(Error(kErrUnsupportedValue), "json: unsupported value: NaN"));
  if (std::isinf(v)) {
    return SetError(WrapAs(Error(kErrUnsupportedValue),
                           v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  Scalar([&] { AppendDouble(&out_, v); });
}

void Writer::Bool(bool v) {
  Scalar([&] { v ? out_.append("true", 4) : out_.append("false", 5); });
}

void Writer::Null() {
  Scalar([&] { out_.append("null", 4); });
}

void Writer::Number(std::string_view literal) {
  if (failed_) return;
  if (literal.empty()) literal = "0";
  if (!IsNumberLiteral(literal)) {
    std::string q;
    AppendString(&q, literal, false);
    return SetError(Errorf("json: invalid number literal {}", q));
  }
  Scalar([&] { out_.append(literal); });
}

void Writer::WriteValue(const json::Value& v) {
  if (failed_) return;
  if (!options_.indented && v.doc_ != nullptr) {
    BeforeValue();
    if (failed_) return;
    if (options_.escape_html) {
      EncodeNode<true>(*v.doc_, v.index_, &out_);
    } else {
      EncodeNode<false>(*v.doc_, v.index_, &out_);
    }
    if (stack_.empty()) done_ = true;
    return;
  }
  switch (v.kind()) {
    case Kind::kNull: Null(); return;
    case Kind::kBool: Bool(v.Bool()); return;
    case Kind::kNumber: {
      std::string_view literal = v.NumberText();  // checked by the reader
      Scalar([&] { out_.append(literal); });
      return;
    }
    case Kind::kString: String(v.String()); return;
    case Kind::kArray:
      BeginArray();
      for (json::Value e : v.Elements()) WriteValue(e);
      EndArray();
      return;
    case Kind::kObject:
      BeginObject();
      for (const Member& m : v.Members()) {
        Key(m.key);
        WriteValue(m.value);
      }
      EndObject();
      return;
  }
}

void Writer::AppendRawString(std::string_view raw) {
  if (!options_.escape_html) {
    out_.append(raw);
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    const char* esc = nullptr;
    std::size_t skip = 1;
    if (c == '<') {
      esc = "\\u003c";
    } else if (c == '>') {
      esc = "\\u003e";
    } else if (c == '&') {
      esc = "\\u0026";
    } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
      esc = static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      skip = 3;
    }
    if (esc == nullptr) continue;
    out_.append(raw.substr(run, i - run));
    out_.append(esc, 6);
    i += skip - 1;
    run = i + 1;
  }
  out_.append(raw.substr(run));
}

void Writer::WriteRawValue(const json::Value& v) {
  if (failed_) return;
  switch (v.kind()) {
    case Kind::kArray:
      BeginArray();
      for (json::Value e : v.Elements()) WriteRawValue(e);
      EndArray();
      return;
    case Kind::kObject:
      BeginObject();
      for (const Member& m : v.Members()) {
        // Key() would re-escape the decoded key; the raw key is kept instead.
        Level& top = stack_.back();
        if (top.has_items) out_.push_back(',');
        top.has_items = true;
        top.has_key = true;
        if (options_.indented) Newline(stack_.size());
        AppendRawString(m.key_value.Raw());
        if (options_.indented) {
          out_.append(": ", 2);
        } else {
          out_.push_back(':');
        }
        WriteRawValue(m.value);
      }
      EndObject();
      return;
    default:
      BeforeValue();
      if (failed_) return;
      AppendRawString(v.Raw());
      if (stack_.empty()) done_ = true;
      return;
  }
}

void Writer::Raw(std::string_view json_text) {
  if (failed_) return;
  if (json_text.empty()) return Null();
  auto doc = Parse(json_text);
  if (!doc) return SetError(Wrap(doc.error(), "json: invalid raw value"));
  WriteRawValue(doc->Root());
}

void Writer::StringField(std::string_view key, std::string_view v, Omit omit) {
  if (omit == Omit::kEmpty && v.empty()) return;
  int comma = FusedMemberStart(key.size() + v.size());
  if (comma < 0) {
    Key(key);
    String(v);
    return;
  }
  FusedMember(static_cast<char>(comma), key, 6 * v.size(), [&](char* w) {
    return options_.escape_html ? PutString<true>(w, v) : PutString<false>(w, v);
  });
}

void Writer::IntField(std::string_view key, std::int64_t v, Omit omit) {
  if (omit == Omit::kEmpty && v == 0) return;
  int comma = FusedMemberStart(key.size());
  if (comma < 0) {
    Key(key);
    Int(v);
    return;
  }
  FusedMember(static_cast<char>(comma), key, 20, [&](char* w) { return std::to_chars(w, w + 20, v).ptr; });
}

void Writer::UintField(std::string_view key, std::uint64_t v, Omit omit) {
  if (omit == Omit::kEmpty && v == 0) return;
  int comma = FusedMemberStart(key.size());
  if (comma < 0) {
    Key(key);
    Uint(v);
    return;
  }
  FusedMember(static_cast<char>(comma), key, 20, [&](char* w) { return std::to_chars(w, w + 20, v).ptr; });
}

void Writer::DoubleField(std::string_view key, double v, Omit omit) {
  if (omit == Omit::kEmpty && v == 0) return;
  int comma = std::isfinite(v) ? FusedMemberStart(key.size()) : -1;
  if (comma < 0) {
    Key(key);
    Double(v);
    return;
  }
  FusedMember(static_cast<char>(comma), key, kMaxDoubleText, [&](char* w) { return PutDouble(w, v); });
}

void Writer::BoolField(std::string_view key, bool v, Omit omit) {
  if (omit == Omit::kEmpty && !v) return;
  Key(key);
  Bool(v);
}

void Writer::RawField(std::string_view key, std::string_view json_text, Omit omit) {
  if (omit == Omit::kEmpty && json_text.empty()) return;
  Key(key);
  Raw(json_text);
}

Result<std::string> Writer::Finish() {
  if (failed_) return Fail(*err_);
  if (!done_ || !stack_.empty()) return Fail(Error("json: writer: incomplete value"));
  done_ = false;
  return std::move(out_);
}

Result<std::string> Encode(const json::Value& v, const WriterOptions& options) {
  // The re-encoded text is about as long as the input; headroom for added
  // escapes and for the writer's block reservations avoids a late doubling.
  std::size_t raw = v.Raw().size();
  Writer w(options, raw + raw / 16 + std::min<std::size_t>(raw, 6 * 4096) + 64);
  w.WriteValue(v);
  return w.Finish();
}

Result<std::string> Compact(std::string_view json_text) {
  auto doc = Parse(json_text);
  if (!doc) return Fail(doc.error());
  WriterOptions o;
  o.escape_html = false;
  Writer w(o);
  w.WriteRawValue(doc->Root());
  return w.Finish();
}

Result<std::string> Indent(std::string_view json_text, std::string_view prefix, std::string_view indent) {
  auto doc = Parse(json_text);
  if (!doc) return Fail(doc.error());
  WriterOptions o;
  o.escape_html = false;
  o.indented = true;
  o.prefix = std::string(prefix);
  o.indent = std::string(indent);
  Writer w(o);
  w.WriteRawValue(doc->Root());
  return w.Finish();
}

}  // namespace tovra::json
