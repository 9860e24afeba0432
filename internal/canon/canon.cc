#include "internal/canon/canon.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/json/number.h"
#include "internal/json/scan.h"

namespace tovra::canon {
namespace {

namespace scan = json::scan;

// One token of the input, in the manner of a streaming JSON decoder: commas
// and colons are checked and consumed, not returned.
struct Token {
  enum Type { kDelim, kString, kNumber, kTrue, kFalse, kNull } type = kNull;
  char delim = 0;
  std::string text;  // decoded string or number literal
};

class Tokens {
 public:
  explicit Tokens(std::string_view in) : in_(in) {}

  // The next non-space byte, or -1 at the end of the input.
  int Peek() {
    pos_ = scan::SkipSpace(in_, pos_);
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
  }
  // True while the current array or object has more elements.
  bool More() {
    int c = Peek();
    return c >= 0 && c != ']' && c != '}';
  }
  std::size_t pos() const { return pos_; }

  Status Next(Token* tok) {
    for (;;) {
      int c = Peek();
      if (c < 0) return Fail(Error("EOF"));
      switch (c) {
        case '[':
        case '{':
          if (!ValueAllowed()) return TokenError(c);
          ++pos_;
          stack_.push_back(state_);
          state_ = c == '[' ? kArrayStart : kObjectStart;
          tok->type = Token::kDelim;
          tok->delim = static_cast<char>(c);
          return {};
        case ']':
          if (state_ != kArrayStart && state_ != kArrayComma) return TokenError(c);
          return Close(tok, ']');
        case '}':
          if (state_ != kObjectStart && state_ != kObjectComma) return TokenError(c);
          return Close(tok, '}');
        case ':':
          if (state_ != kObjectColon) return TokenError(c);
          ++pos_;
          state_ = kObjectValue;
          continue;
        case ',':
          if (state_ == kArrayComma) {
            ++pos_;
            state_ = kArrayValue;
            continue;
          }
          if (state_ == kObjectComma) {
            ++pos_;
            state_ = kObjectKey;
            continue;
          }
          return TokenError(c);
        case '"':
          if (state_ == kObjectStart || state_ == kObjectKey) {
            if (auto st = Scalar(tok); !st) return st;
            state_ = kObjectColon;
            return {};
          }
          [[fallthrough]];
        default:
          if (!ValueAllowed()) return TokenError(c);
          if (auto st = Scalar(tok); !st) return st;
          ValueEnd();
          return {};
      }
    }
  }

 private:
  enum State { kTopValue, kArrayStart, kArrayValue, kArrayComma, kObjectStart, kObjectKey,
               kObjectColon, kObjectValue, kObjectComma };

  bool ValueAllowed() const {
    return state_ == kTopValue || state_ == kArrayStart || state_ == kArrayValue || state_ == kObjectValue;
  }
  void ValueEnd() {
    if (state_ == kArrayStart || state_ == kArrayValue) state_ = kArrayComma;
    if (state_ == kObjectValue) state_ = kObjectComma;
  }
  Status Close(Token* tok, char c) {
    ++pos_;
    state_ = stack_.back();
    stack_.pop_back();
    ValueEnd();
    tok->type = Token::kDelim;
    tok->delim = c;
    return {};
  }
  Status TokenError(int c) {
    const char* context = "looking for beginning of value";
    switch (state_) {
      case kArrayComma: context = "after array element"; break;
      case kObjectKey: context = "looking for beginning of object key string"; break;
      case kObjectColon: context = "after object key"; break;
      case kObjectComma: context = "after object key:value pair"; break;
      default: break;
    }
    return Fail(Error("invalid character " + scan::QuoteChar(static_cast<unsigned char>(c)) + " " + context));
  }
  // A string, number or literal; the stack is only popped by Close, so a
  // lone ']' or '}' never reaches here.
  Status Scalar(Token* tok) {
    scan::ScanError err;
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    std::size_t start = pos_;
    bool ok = true;
    if (c == '"') {
      scan::StringRef ref;
      arena_.Clear();
      ok = scan::ScanString(in_, pos_, &arena_, &ref, &err);
      if (ok) {
        tok->type = Token::kString;
        tok->text.assign(ref.in_arena ? arena_.data() + ref.begin : in_.data() + ref.begin, ref.size);
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      ok = scan::ScanLiteral(in_, pos_, word, &err);
      tok->type = c == 't' ? Token::kTrue : c == 'f' ? Token::kFalse : Token::kNull;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ok = scan::ScanNumber(in_, pos_, &err);
      if (ok) {
        tok->type = Token::kNumber;
        tok->text.assign(in_.substr(start, pos_ - start));
      }
    } else {
      err = scan::ScanError{pos_, "looking for beginning of value", false};
      ok = false;
    }
    if (!ok) return Fail(scan::ToError(err, in_, "unexpected EOF"));
    return {};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  State state_ = kTopValue;
  std::vector<State> stack_;
  scan::Arena arena_;
};

std::string At(std::string_view location) {
  if (location.empty()) return {};
  return " at $." + std::string(location);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at in[i] (in[i] == '\\'), or -1 when the escape
// is not complete with four hexadecimal digits.
int EscapeUnit(std::string_view in, std::size_t i) {
  if (i + 5 >= in.size() || in[i] != '\\' || in[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = HexDigit(in[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

Status ScanSurrogateEscapes(std::string_view in) {
  bool in_string = false;
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    int u = EscapeUnit(in, i);
    if (u < 0) {
      i += 2;  // a simple escape, or a malformed one left to the reader
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return Fail(Error("canon: unpaired low surrogate escape"));
    if (u >= 0xD800 && u <= 0xDBFF) {
      int low = EscapeUnit(in, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return Fail(Error("canon: unpaired high surrogate escape"));
      i += 12;
      continue;
    }
    i += 6;
  }
  return {};
}

void WriteCanonString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '\b': out->append("\\b"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\f': out->append("\\f"); break;
      case '\r': out->append("\\r"); break;
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      default: {
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out->append(e, 6);
      }
    }
  }
  out->append(s.substr(run));
  out->push_back('"');
}

Status WriteCanonNumber(std::string* out, std::string_view literal, std::string_view location) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow and underflow are told apart by strtod; an underflow reads as
    // the nearest representable value (0 or a subnormal).
    std::string z(literal);
    d = std::strtod(z.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != literal.data() + literal.size()) {
    return Fail(Errorf("canon: number outside IEEE-754 range{} (literal {} bytes)", At(location),
                       literal.size()));
  }
  if (std::isinf(d) || std::isnan(d)) {
    return Fail(Errorf("canon: number outside IEEE-754 range{} (literal {} bytes)", At(location),
                       literal.size()));
  }
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    // An integer literal must name this double exactly. JSON integers have
    // no leading zeros, so the exact decimal of d must equal the literal.
    std::string_view digits = literal;
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return Fail(Errorf("canon: malformed integer{} (literal {} bytes)", At(location), literal.size()));
    }
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.0f", std::fabs(d));
    if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)) != digits) {
      return Fail(Errorf("canon: integer not exactly representable as a 64-bit float{} (literal {} bytes)",
                         At(location), literal.size()));
    }
  }
  out->append(EsNumber(d));
  return {};
}

class Canonicalizer {
 public:
  explicit Canonicalizer(std::string_view in) : tokens_(in) {}

  Status Value(std::string* out, int depth, std::string_view location) {
    Token tok;
    if (auto st = tokens_.Next(&tok); !st) {
      return Fail(WrapAs(st.error(), fmt::format("canon: malformed JSON{}: {}", At(location), st.error().Text())));
    }
    switch (tok.type) {
      case Token::kNull: out->append("null"); return {};
      case Token::kTrue: out->append("true"); return {};
      case Token::kFalse: out->append("false"); return {};
      case Token::kString: WriteCanonString(out, tok.text); return {};
      case Token::kNumber: return WriteCanonNumber(out, tok.text, location);
      case Token::kDelim: break;
    }
    if (tok.delim != '[' && tok.delim != '{') {
      return Fail(Errorf("canon: unexpected delimiter{}", At(location)));
    }
    if (depth >= kMaxDepth) return Fail(Errorf("canon: nesting exceeds {} levels{}", kMaxDepth, At(location)));
    if (tok.delim == '{') return Object(out, depth, location);
    out->push_back('[');
    bool first = true;
    while (tokens_.More()) {
      if (!first) out->push_back(',');
      first = false;
      if (auto st = Value(out, depth + 1, location); !st) return st;
    }
    if (auto st = tokens_.Next(&tok); !st) {
      return Fail(WrapAs(st.error(), fmt::format("canon: malformed array{}: {}", At(location), st.error().Text())));
    }
    out->push_back(']');
    return {};
  }

  Status Object(std::string* out, int depth, std::string_view location) {
    std::vector<std::pair<std::string, std::string>> members;
    std::unordered_set<std::string> seen;
    Token tok;
    while (tokens_.More()) {
      if (auto st = tokens_.Next(&tok); !st) {
        return Fail(
            WrapAs(st.error(), fmt::format("canon: malformed object{}: {}", At(location), st.error().Text())));
      }
      if (tok.type != Token::kString) return Fail(Errorf("canon: non-string object key{}", At(location)));
      if (!seen.insert(tok.text).second) {
        return Fail(Errorf("canon: duplicate object key{} (key {} bytes)", At(location), tok.text.size()));
      }
      std::string value;
      std::string key = std::move(tok.text);
      std::string_view below = depth == 0 ? std::string_view(key) : location;
      if (auto st = Value(&value, depth + 1, below); !st) return st;
      members.emplace_back(std::move(key), std::move(value));
    }
    if (auto st = tokens_.Next(&tok); !st) {
      return Fail(WrapAs(st.error(), fmt::format("canon: malformed object{}: {}", At(location), st.error().Text())));
    }
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return LessUtf16(a.first, b.first); });
    out->push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i != 0) out->push_back(',');
      WriteCanonString(out, members[i].first);
      out->push_back(':');
      out->append(members[i].second);
    }
    out->push_back('}');
    return {};
  }

  bool AtEnd() { return tokens_.Peek() < 0; }

 private:
  Tokens tokens_;
};

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof md);
  for (unsigned char b : md) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

// Decodes one code point of valid UTF-8 at s[i], advancing i.
std::uint32_t NextCodePoint(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::uint32_t cp = 0;
  int extra = 0;
  if (c < 0x80) {
    cp = c;
  } else if (c < 0xE0) {
    cp = c & 0x1F;
    extra = 1;
  } else if (c < 0xF0) {
    cp = c & 0x0F;
    extra = 2;
  } else {
    cp = c & 0x07;
    extra = 3;
  }
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

}  // namespace

bool LessUtf16(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::uint32_t x = NextCodePoint(a, i);
    std::uint32_t y = NextCodePoint(b, j);
    if (x == y) continue;
    // The first UTF-16 unit: the code point itself, or its high surrogate.
    // Two characters above U+FFFF in the same block order as code points.
    std::uint32_t ux = x < 0x10000 ? x : 0xD800 + ((x - 0x10000) >> 10);
    std::uint32_t uy = y < 0x10000 ? y : 0xD800 + ((y - 0x10000) >> 10);
    if (ux != uy) return ux < uy;
    return x < y;
  }
  return i >= a.size() && j < b.size();
}

std::string EsNumber(double x) {
  if (x == 0) return "0";
  return json::FormatDouble(x);
}

Result<std::string> CanonicalizeBytes(std::string_view input) {
  if (!json::scan::ValidUtf8(input)) return Fail(Error("canon: body is not valid UTF-8"));
  if (auto st = ScanSurrogateEscapes(input); !st) return Fail(st.error());
  Canonicalizer c(input);
  std::string out;
  out.reserve(input.size());
  if (auto st = c.Value(&out, 0, ""); !st) return Fail(st.error());
  if (!c.AtEnd()) return Fail(Error("canon: trailing data after top-level value"));
  return out;
}

Result<std::string> HashBytes(std::string_view input) {
  auto canon = CanonicalizeBytes(input);
  if (!canon) return Fail(canon.error());
  return Sha256Hex(*canon);
}

Result<std::string> Canonicalize(const Encoder& encode) {
  json::Writer w;
  encode(w);
  auto text = w.Finish();
  if (!text) return Fail(Wrap(text.error(), "canon: marshal"));
  return CanonicalizeBytes(*text);
}

Result<std::string> EventHash(const Encoder& encode) {
  auto canon = Canonicalize(encode);
  if (!canon) return Fail(canon.error());
  return Sha256Hex(*canon);
}

}  // namespace tovra::canon
