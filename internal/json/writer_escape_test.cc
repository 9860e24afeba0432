// The writer's string escaping and float form against plain references: the
// fast paths (sixteen-byte runs, the two-load check of short tails, members
// written in one piece, 4096-byte blocks) must give what a byte-at-a-time
// encoder following the same escaping rules gives, for every special byte at every
// position and alignment.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/document.h"
#include "internal/json/number.h"
#include "internal/json/writer.h"

namespace tovra::json {
namespace {

// The string escaping one byte or rune at a time, with its own UTF-8
// decoding (strict acceptance: shortest form, no surrogates, at most
// U+10FFFF).
std::string ReferenceQuote(std::string_view s, bool html) {
  static const char* const kHexDigits = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (b < 0x20 || (html && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    std::uint32_t cp = need == 4 ? (b & 0x07u) : need == 3 ? (b & 0x0Fu) : (b & 0x1Fu);
    bool ok = need != 0 && i + need <= s.size();
    for (std::size_t k = 1; ok && k < need; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if (ok) {
      std::uint32_t min = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, need));
    }
    i += need;
  }
  out += '"';
  return out;
}

std::string Quote(std::string_view s, bool html) {
  std::string out;
  AppendString(&out, s, html);
  return out;
}

// Every byte the escaping treats apart, and pieces of UTF-8 good and bad.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> p;
    for (int c = 0; c < 0x20; ++c) p.emplace_back(1, static_cast<char>(c));
    for (const char* s : {"\"", "\\", "<", ">", "&", "/", "\x7f", " ", "a", "Z", "~"}) p.emplace_back(s);
    for (const char* s : {
             "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xA7",
             "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF", "\xE0\xA0\x80",
             "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xC2", "\xE2\x82", "\xF0\x9F\x9A", "\xE0\x80\x80",
             "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
             "\xFE", "\xFF", "\xE2\x80", "\xE2\x28\xA1"}) {
      p.emplace_back(s);
    }
    return p;
  }();
  return pieces;
}

TEST(WriterEscape, EverySpecialAtEveryPosition) {
  // Lengths around the sixteen-byte runs and the 8- and 4-byte tail checks;
  // the piece replaces the plain byte at each offset (a longer piece runs on).
  for (std::size_t len = 0; len <= 40; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const std::string& piece : Pieces()) {
        std::string s(len, 'x');
        s.replace(at, at < len ? 1 : 0, piece);
        for (bool html : {true, false}) {
          ASSERT_EQ(Quote(s, html), ReferenceQuote(s, html))
              << "len " << len << " at " << at << " html " << html;
        }
      }
    }
  }
}

TEST(WriterEscape, SequencesAcrossBlockBoundaries) {
  // Strings are escaped in 4096-byte blocks; a sequence may start in one and
  // end in the next, or be cut short by the end of the text.
  for (std::size_t lead = 4080; lead <= 4100; ++lead) {
    for (const std::string& piece : Pieces()) {
      for (std::size_t tail : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{17}}) {
        std::string s(lead, 'y');
        s += piece;
        s.append(tail, 'z');
        for (bool html : {true, false}) {
          ASSERT_EQ(Quote(s, html), ReferenceQuote(s, html)) << "lead " << lead << " tail " << tail;
        }
      }
    }
  }
}

TEST(WriterEscape, GeneratedTextMatchesReference) {
  std::mt19937 rng(20261227);
  const auto& pieces = Pieces();
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> plain_run(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    std::size_t target = round % 50 == 0 ? 9000 : static_cast<std::size_t>(round % 300);
    while (s.size() < target) {
      switch (rng() % 3) {
        case 0: s.append(static_cast<std::size_t>(plain_run(rng)), 'q'); break;
        case 1: s += pieces[pick(rng)]; break;
        default: s += static_cast<char>(byte(rng)); break;
      }
    }
    for (bool html : {true, false}) {
      ASSERT_EQ(Quote(s, html), ReferenceQuote(s, html)) << "round " << round;
    }
  }
}

TEST(WriterEscape, FieldHelpersMatchKeyThenValue) {
  // The field helpers write a compact member in one piece; Key then the value
  // is the step-by-step form of the same member.
  std::mt19937 rng(7);
  const auto& pieces = Pieces();
  for (int round = 0; round < 500; ++round) {
    std::string key, value;
    for (int i = 0; i < round % 9; ++i) key += pieces[rng() % pieces.size()];
    std::size_t vlen = round == 0 ? 1100 : static_cast<std::size_t>(round % 60);
    while (value.size() < vlen) value += rng() % 2 ? std::string("v") : pieces[rng() % pieces.size()];
    for (bool html : {true, false}) {
      WriterOptions o;
      o.escape_html = html;
      Writer fused(o), stepwise(o);
      for (Writer* w : {&fused, &stepwise}) w->BeginObject();
      fused.StringField(key, value);
      fused.IntField(key, -9223372036854775807LL - 1);
      fused.UintField(value, 18446744073709551615ull);
      stepwise.Key(key);
      stepwise.String(value);
      stepwise.Key(key);
      stepwise.Int(-9223372036854775807LL - 1);
      stepwise.Key(value);
      stepwise.Uint(18446744073709551615ull);
      for (Writer* w : {&fused, &stepwise}) w->EndObject();
      auto a = fused.Finish();
      auto b = stepwise.Finish();
      ASSERT_TRUE(a.has_value() && b.has_value());
      ASSERT_EQ(*a, *b);
      ASSERT_EQ(*a, "{" + ReferenceQuote(key, html) + ":" + ReferenceQuote(value, html) + "," +
                        ReferenceQuote(key, html) + ":-9223372036854775808," + ReferenceQuote(value, html) +
                        ":18446744073709551615}");
    }
  }
}

TEST(WriterEscape, FieldHelpersKeepMisuseErrors) {
  struct Case {
    const char* name;
    void (*run)(Writer&);
  };
  std::vector<Case> cases = {
      {"outside an object", [](Writer& w) { w.BeginArray(); w.StringField("k", "v"); }},
      {"after a key", [](Writer& w) { w.BeginObject(); w.Key("a"); w.IntField("k", 1); }},
      {"at the top", [](Writer& w) { w.UintField("k", 1); }},
  };
  for (const Case& c : cases) {
    Writer w;
    c.run(w);
    EXPECT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(w.Finish().error().Text(), "json: writer: key outside an object or twice") << c.name;
  }
}

// A random tree of objects and arrays whose texts mix the pieces above, as
// JSON text (strings quoted by the byte-at-a-time reference above, HTML characters left as they are).
std::string RandomJson(std::mt19937& rng, int depth) {
  const auto& pieces = Pieces();
  auto text = [&] {
    std::string t;
    std::size_t n = rng() % 23 == 0 ? 1100 : rng() % 30;
    while (t.size() < n) t += rng() % 3 ? std::string("t") : pieces[rng() % pieces.size()];
    return ReferenceQuote(t, false);
  };
  int pick = depth >= 4 ? static_cast<int>(rng() % 6) : static_cast<int>(rng() % 8);
  switch (pick) {
    case 0: return "null";
    case 1: return rng() % 2 ? "true" : "false";
    case 2: return std::vector<std::string>{"0", "-0", "1.50", "1e400", "12345678901234567890", "-3.25E-2"}[rng() % 6];
    case 3:
    case 4:
    case 5: return text();
    case 6: {
      std::string out = "[";
      for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) out += (i ? "," : "") + RandomJson(rng, depth + 1);
      return out + "]";
    }
    default: {
      std::string out = "{";
      for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
        out += (i ? "," : "") + text() + ":" + RandomJson(rng, depth + 1);
      }
      return out + "}";
    }
  }
}

// The writer's calls one value at a time, without the re-encoding walk.
void WriteStepwise(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: w.Null(); return;
    case Kind::kBool: w.Bool(v.Bool()); return;
    case Kind::kNumber: w.Number(v.NumberText()); return;
    case Kind::kString: w.String(v.String()); return;
    case Kind::kArray:
      w.BeginArray();
      for (Value e : v.Elements()) WriteStepwise(w, e);
      w.EndArray();
      return;
    case Kind::kObject:
      w.BeginObject();
      for (const Member& m : v.Members()) {
        w.Key(m.key);
        WriteStepwise(w, m.value);
      }
      w.EndObject();
      return;
  }
}

TEST(WriterEscape, ReencodingMatchesStepwiseWriter) {
  std::mt19937 rng(314);
  for (int round = 0; round < 400; ++round) {
    std::string text = RandomJson(rng, 0);
    auto doc = Parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    for (bool html : {true, false}) {
      WriterOptions o;
      o.escape_html = html;
      Writer stepwise(o);
      WriteStepwise(stepwise, doc->Root());
      auto want = stepwise.Finish();
      ASSERT_TRUE(want.has_value());
      ASSERT_EQ(*Encode(doc->Root(), o), *want) << text;
      // Inside a writer's own array, after another element.
      Writer nested(o);
      nested.BeginArray();
      nested.Int(1);
      nested.WriteValue(doc->Root());
      nested.EndArray();
      ASSERT_EQ(*nested.Finish(), "[1," + *want + "]");
    }
  }
}

// The shortest float form from the shortest round-trip digits of to_chars: plain
// below 1e21 and from 1e-6 up, else d.ddde±X; checked on random bit patterns.
TEST(WriterEscape, FloatsRoundTripInShortestForm) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    if (i % 2 == 0) {
      // Magnitudes from about 1e-9 to 1e24, around both form switches; a
      // short mantissa gives short digits.
      std::uint64_t exp = 1023 - 30 + rng() % 110;
      std::uint64_t mant = bits & 0xFFFFFFFFFFFFFull;
      if (i % 4 == 0) mant &= 0xFFFFF00000000ull;
      bits = (bits & 0x8000000000000000ull) | (exp << 52) | mant;
    }
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Integers and short binary fractions, printed from their exact decimal.
    if (i % 8 == 1) v = static_cast<double>(static_cast<std::int64_t>(bits >> (rng() % 64)));
    if (i % 8 == 3) v = static_cast<double>(static_cast<std::int64_t>(bits >> (11 + rng() % 53))) / (1 << (i / 8 % 24));
    if (!std::isfinite(v)) continue;
    std::string got = FormatDouble(v);
    ASSERT_EQ(std::strtod(got.c_str(), nullptr), v) << got;
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string want_digits;
    for (const char* p = sci; p < r.ptr && *p != 'e'; ++p) {
      if (*p >= '0' && *p <= '9') want_digits += *p;
    }
    double a = std::fabs(v);
    bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(got.find('e') != std::string::npos, exp_form) << got;
    std::string got_digits;
    for (char c : got.substr(0, got.find('e'))) {
      if (c >= '0' && c <= '9') got_digits += c;
    }
    // Plain form pads with zeros on either side of the shortest digits.
    std::size_t first = got_digits.find_first_not_of('0');
    std::size_t last = got_digits.find_last_not_of('0');
    std::string core = first == std::string::npos ? "0" : got_digits.substr(first, last - first + 1);
    while (want_digits.size() > 1 && want_digits.back() == '0') want_digits.pop_back();
    ASSERT_EQ(core, want_digits) << got;
  }
}

}  // namespace
}  // namespace tovra::json
