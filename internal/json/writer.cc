#include "internal/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>

#include "internal/json/number.h"
#include "internal/json/scan.h"
#include "internal/json/escape_scan.h"

namespace tovra::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the escaped form of [p, stop) at w (a sequence that starts before
// stop is finished even past it); returns the end of the output. The caller
// gives room for 6 bytes per input byte, the longest escape.
template <bool kHtml>
char* EscapeBlock(const unsigned char*& p, const unsigned char* stop, const unsigned char* end, char* w) {
  while (p < stop) {
    std::size_t n = scan::FindStringSpecial<kHtml>(p, stop);
    std::memcpy(w, p, n);
    w += n;
    p += n;
    if (p >= stop) break;
    unsigned char c = *p;
    if (c < 0x80) {
      const char* esc = nullptr;
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default: break;
      }
      if (esc != nullptr) {
        w[0] = esc[0];
        w[1] = esc[1];
        w += 2;
      } else {
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(w, e, 6);
        w += 6;
      }
      ++p;
      continue;
    }
    std::size_t len = scan::Utf8SeqLen(p, end);
    if (len == 0) {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
      ++p;
      continue;
    }
    if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      p += 3;
      continue;
    }
    std::memcpy(w, p, len);
    w += len;
    p += len;
  }
  return w;
}

template <bool kHtml>
void AppendStringImpl(std::string* out, std::string_view text) {
  constexpr std::size_t kBlock = 4096;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out->push_back('"');
  while (p < end) {
    std::size_t block = std::min<std::size_t>(static_cast<std::size_t>(end - p), kBlock);
    const auto* stop = p + block;
    std::size_t old = out->size();
    // Room for the worst case of the block plus a sequence running past it.
    out->resize_and_overwrite(old + 6 * block + 24, [&](char* buf, std::size_t) {
      char* w = EscapeBlock<kHtml>(p, stop, end, buf + old);
      return static_cast<std::size_t>(w - buf);
    });
  }
  out->push_back('"');
}

}  // namespace

void AppendString(std::string* out, std::string_view text, bool escape_html) {
  if (escape_html) {
    AppendStringImpl<true>(out, text);
  } else {
    AppendStringImpl<false>(out, text);
  }
}

Writer::Writer(WriterOptions options) : options_(std::move(options)) {}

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

void Writer::BeforeValue() {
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
  if (top.has_items) out_.push_back(',');
  top.has_items = true;
  top.has_key = true;
  if (options_.indented) Newline(stack_.size());
  AppendString(&out_, key, options_.escape_html);
  if (options_.indented) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Scalar([&] { out_.append(buf, static_cast<std::size_t>(r.ptr - buf)); });
}

void Writer::Uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Scalar([&] { out_.append(buf, static_cast<std::size_t>(r.ptr - buf)); });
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
  Key(key);
  String(v);
}

void Writer::IntField(std::string_view key, std::int64_t v, Omit omit) {
  if (omit == Omit::kEmpty && v == 0) return;
  Key(key);
  Int(v);
}

void Writer::UintField(std::string_view key, std::uint64_t v, Omit omit) {
  if (omit == Omit::kEmpty && v == 0) return;
  Key(key);
  Uint(v);
}

void Writer::DoubleField(std::string_view key, double v, Omit omit) {
  if (omit == Omit::kEmpty && v == 0) return;
  Key(key);
  Double(v);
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
  Writer w(options);
  // The re-encoded text is about as long as the input; headroom for added
  // escapes and for the writer's block reservations avoids a late doubling.
  std::size_t raw = v.Raw().size();
  w.out_.reserve(raw + raw / 16 + std::min<std::size_t>(raw, 6 * 4096) + 64);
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
