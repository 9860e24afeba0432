#include "internal/approval/remotedecision/strict.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "internal/json/document.h"
#include "internal/textfmt/fold.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/utf8.h"

namespace tovra::approval::remotedecision {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t Skip(std::string_view in, size_t p) {
  while (p < in.size() && IsSpace(in[p])) ++p;
  return p;
}

std::string CharText(char c) { return textfmt::QuoteRune(static_cast<unsigned char>(c)); }

// The end of the JSON string starting at in[p] == '"', or npos when cut.
size_t StringEnd(std::string_view in, size_t p) {
  for (size_t i = p + 1; i < in.size(); ++i) {
    if (in[i] == '\\') {
      ++i;
      continue;
    }
    if (in[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

size_t NumberEnd(std::string_view in, size_t p) {
  size_t i = p;
  while (i < in.size() && (std::isdigit(static_cast<unsigned char>(in[i])) || in[i] == '-' || in[i] == '+' ||
                           in[i] == '.' || in[i] == 'e' || in[i] == 'E'))
    ++i;
  return i;
}

// One scalar token at p: decoded text, kind, next position; or the reader's error.
struct Token {
  bool is_string = false;
  bool scalar = true;  // false: object, array, true, false or null
  std::string text;
  size_t end = 0;
};

Result<Token> ReadToken(std::string_view in, size_t p, std::string_view looking_for) {
  if (p >= in.size()) return Fail(Error("unexpected EOF"));
  const char c = in[p];
  Token t;
  if (c == '"') {
    const size_t e = StringEnd(in, p);
    if (e == std::string_view::npos) return Fail(Error("unexpected EOF"));
    auto doc = json::Parse(in.substr(p, e - p));
    if (!doc) return Fail(doc.error());
    t.is_string = true;
    t.text = std::string(doc->Root().String());
    t.end = e;
    return t;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    const size_t e = NumberEnd(in, p);
    auto doc = json::Parse(in.substr(p, e - p));
    if (!doc) return Fail(doc.error());
    t.text = std::string(in.substr(p, e - p));
    t.end = e;
    return t;
  }
  if (c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n') {
    t.scalar = false;
    return t;
  }
  return Fail(Errorf("invalid character {} looking for {}", CharText(c), looking_for));
}

}  // namespace

Error Malformed(std::string_view detail) {
  return WrapAs(Error(kErrMalformed), fmt::format("{}: {}", kErrMalformed.text, detail));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::vector<FlatMember>> WalkFlatObject(std::string_view in, std::span<const std::string_view> allowed) {
  std::vector<FlatMember> out;
  size_t p = Skip(in, 0);
  if (p >= in.size() || in[p] != '{') return Fail(Error("not a JSON object"));
  ++p;
  std::set<std::string> seen;
  bool first = true;
  for (;;) {
    p = Skip(in, p);
    if (p < in.size() && (in[p] == '}' || in[p] == ']')) break;
    if (p >= in.size()) return Fail(Error("unterminated object"));
    if (!first) {
      if (in[p] != ',') {
        return Fail(Errorf("key: invalid character {} after object key:value pair", CharText(in[p])));
      }
      p = Skip(in, p + 1);
    }
    first = false;
    auto key = ReadToken(in, p, "beginning of object key string");
    if (!key) return Fail(Errorf("key: {}", key.error().Text()));
    if (!key->is_string) return Fail(Error("key is not a string"));
    const std::string& k = key->text;
    if (!seen.insert(k).second) return Fail(Errorf("duplicate key {}", textfmt::QuoteText(k)));
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
      for (std::string_view a : allowed) {
        if (textfmt::EqualFold(k, a)) {
          return Fail(Errorf("key {} is a case variant of {}", textfmt::QuoteText(k), textfmt::QuoteText(a)));
        }
      }
      if (std::any_of(k.begin(), k.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return Fail(Errorf("non-ASCII key {}", textfmt::QuoteText(k)));
      }
    }
    p = Skip(in, key->end);
    if (p >= in.size() || in[p] != ':') {
      const std::string why = p >= in.size() ? "unexpected EOF"
                                             : fmt::format("invalid character {} after object key", CharText(in[p]));
      return Fail(Errorf("value of {}: {}", textfmt::QuoteText(k), why));
    }
    p = Skip(in, p + 1);
    auto val = ReadToken(in, p, "beginning of value");
    if (!val) return Fail(Errorf("value of {}: {}", textfmt::QuoteText(k), val.error().Text()));
    if (!val->scalar) return Fail(Errorf("value of {} is not a string or number", textfmt::QuoteText(k)));
    out.push_back(FlatMember{k, val->is_string, std::move(val->text)});
    p = val->end;
  }
  if (in[p] != '}') return Fail(Error("unterminated object"));
  p = Skip(in, p + 1);
  if (p != in.size()) return Fail(Error("trailing data after the object"));
  return out;
}

Status RequireKnown(const std::vector<FlatMember>& members, std::span<const std::string_view> allowed) {
  for (const FlatMember& m : members) {
    if (std::find(allowed.begin(), allowed.end(), m.key) == allowed.end()) {
      return Fail(Errorf("json: unknown field {}", textfmt::QuoteText(m.key)));
    }
  }
  return {};
}

Result<std::string> StringField(const FlatMember& m, std::string_view record) {
  if (!m.is_string) {
    return Fail(Errorf("json: cannot decode number into the field {}.{} of type string", record, m.key));
  }
  return m.text;
}

Result<int64_t> IntField(const FlatMember& m, std::string_view record, std::string_view type_name) {
  if (m.is_string) {
    return Fail(Errorf("json: cannot decode string into the field {}.{} of type {}", record, m.key, type_name));
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(m.text.data(), m.text.data() + m.text.size(), v);
  if (ec != std::errc() || ptr != m.text.data() + m.text.size()) {
    return Fail(Errorf("json: cannot decode number {} into the field {}.{} of type {}", m.text, record, m.key,
                       type_name));
  }
  return v;
}

}  // namespace tovra::approval::remotedecision
