#include "internal/canon/canon.h"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/writer.h"

namespace tovra::canon {
namespace {

std::string Canon(std::string_view in) {
  auto r = CanonicalizeBytes(in);
  EXPECT_TRUE(r.has_value()) << in << ": " << (r ? "" : r.error().Text());
  return r ? *r : std::string();
}

std::string CanonError(std::string_view in) {
  auto r = CanonicalizeBytes(in);
  EXPECT_FALSE(r.has_value()) << in << " gave " << (r ? *r : "");
  return r ? std::string() : r.error().Text();
}

// RFC 8785 section 3.2.2's example, whose rules this form shares.
TEST(CanonicalizeBytes, Rfc8785Example) {
  std::string in = R"({
    "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  EXPECT_EQ(Canon(in), "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
                       "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

// RFC 8785 section 3.2.3: keys sorted by UTF-16 code units.
TEST(CanonicalizeBytes, Rfc8785KeyOrder) {
  std::string in = R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })";
  EXPECT_EQ(Canon(in),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
            "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
            "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");
  // Above U+FFFF sorts before U+FF5E although its UTF-8 bytes sort after.
  EXPECT_EQ(Canon("{\"\xEF\xBD\x9E\":1,\"\xF0\x9F\x98\x80\":2}"), "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\x9E\":1}");
  EXPECT_TRUE(LessUtf16("a", "ab"));
  EXPECT_FALSE(LessUtf16("ab", "a"));
  EXPECT_FALSE(LessUtf16("a", "a"));
}

// RFC 8785 appendix B, by IEEE-754 bit pattern.
TEST(EsNumber, Rfc8785AppendixB) {
  struct Case {
    std::uint64_t bits;
    std::string want;
  };
  std::vector<Case> cases = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const Case& c : cases) EXPECT_EQ(EsNumber(std::bit_cast<double>(c.bits)), c.want) << c.want;
}

TEST(CanonicalizeBytes, Numbers) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"1.0", "1"},
      {"1e2", "100"},
      {"1E21", "1e+21"},
      {"0.0000001", "1e-7"},
      {"0.00000015", "1.5e-7"},
      {"0.000001", "0.000001"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"1e20", "100000000000000000000"},
      {"1e-400", "0"},
      {"9007199254740993.0", "9007199254740992"},
      {"9007199254740992", "9007199254740992"},
      {"-9007199254740992", "-9007199254740992"},
      {"18446744073709551616", "18446744073709552000"},  // 2^64 is exact
      {"123", "123"},
  };
  for (const Case& c : cases) EXPECT_EQ(Canon(c.in), c.want) << c.in;
}

TEST(CanonicalizeBytes, Strings) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"("a\/b")", R"("a/b")"},
      {"\"\\t\"", "\"\\t\""},
      {R"("\u001F")", R"("\u001f")"},
      {R"("\u007f")", "\"\x7f\""},
      {R"("\u2028")", "\"\xE2\x80\xA8\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("<&>")", R"("<&>")"},
      {R"("\b\f\n\r\"\\")", R"("\b\f\n\r\"\\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Canon(c.in), c.want) << c.in;
}

TEST(CanonicalizeBytes, KeyOrderAndSpacing) {
  EXPECT_EQ(Canon("{ \"b\" : [ 1 ,\n 2 ] ,\n\t\"a\" : { \"d\":null, \"c\":true } }\n "),
            R"({"a":{"c":true,"d":null},"b":[1,2]})");
  EXPECT_EQ(Canon("{}"), "{}");
  EXPECT_EQ(Canon("[]"), "[]");
  for (std::string s : {"1", "\"x\"", "true", "false", "null"}) EXPECT_EQ(Canon(s + " \n"), s);
}

TEST(CanonicalizeBytes, Refusals) {
  struct Case {
    std::string in;
    std::string text;
  };
  std::string deep201 = "{\"k\":{\"m\":" + std::string(199, '[') + std::string(199, ']') + "}}";
  std::vector<Case> cases = {
      {"{\"a\":\"\xFF\"}", "canon: body is not valid UTF-8"},
      {"[\"\\u12\", \xC3]", "canon: body is not valid UTF-8"},
      {R"(["\udc00"])", "canon: unpaired low surrogate escape"},
      {R"(["\ud800x"])", "canon: unpaired high surrogate escape"},
      {R"(["\ud800\u0041"])", "canon: unpaired high surrogate escape"},
      {R"(["\ud800"])", "canon: unpaired high surrogate escape"},
      {R"(["\ud800\udc0)", "canon: unpaired high surrogate escape"},
      {R"({"a":1,"a":1})", "canon: duplicate object key (key 1 bytes)"},
      {R"({"ab":1,"a\u0062":2})", "canon: duplicate object key (key 2 bytes)"},
      {R"({"k":{"xy":1,"xy":2}})", "canon: duplicate object key at $.k (key 2 bytes)"},
      {"1e400", "canon: number outside IEEE-754 range (literal 5 bytes)"},
      {R"({"n":[-1e400]})", "canon: number outside IEEE-754 range at $.n (literal 6 bytes)"},
      {"9007199254740993", "canon: integer not exactly representable as a 64-bit float (literal 16 bytes)"},
      {"1 2", "canon: trailing data after top-level value"},
      {"{} x", "canon: trailing data after top-level value"},
      {"[1}", "canon: malformed array: invalid character '}' after array element"},
      {"[1,]", "canon: malformed JSON: invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "canon: malformed object: invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "canon: malformed JSON at $.a: invalid character '1' after object key"},
      {"[1 2]", "canon: malformed JSON: invalid character '2' after array element"},
      {"", "canon: malformed JSON: EOF"},
      {"[1", "canon: malformed array: EOF"},
      {"\"abc", "canon: malformed JSON: unexpected EOF"},
      {"[tru]", "canon: malformed JSON: invalid character ']' in literal true (expecting 'e')"},
      {R"({"k":[01]})", "canon: malformed JSON at $.k: invalid character '1' after array element"},
      {deep201, "canon: nesting exceeds 200 levels at $.k"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonError(c.in), c.text) << c.in;
}

TEST(CanonicalizeBytes, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(Canon(nested(200)), nested(200));
  EXPECT_EQ(CanonError(nested(201)), "canon: nesting exceeds 200 levels");
}

TEST(HashBytes, SameContentSameHash) {
  auto a = HashBytes("{\"a\":1,\"b\":[true,\"x\"]}");
  auto b = HashBytes(" {\n  \"b\": [ true, \"\\u0078\" ],\n  \"a\": 1.0\n}\n");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*HashBytes("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_FALSE(HashBytes("{").has_value());
}

TEST(Canonicalize, EncodesThenCanonicalizes) {
  auto r = Canonicalize([](json::Writer& w) {
    w.BeginObject();
    w.StringField("tool", "<Bash>");
    w.StringField("empty", "", json::Omit::kEmpty);
    w.DoubleField("score", 1.0);
    w.IntField("a", 2);
    w.EndObject();
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, R"({"a":2,"score":1,"tool":"<Bash>"})");
  auto h = EventHash([](json::Writer& w) {
    w.BeginObject();
    w.IntField("a", 2);
    w.StringField("tool", "<Bash>");
    w.DoubleField("score", 1.0);
    w.EndObject();
  });
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, *HashBytes(*r));

  auto bad = Canonicalize([](json::Writer& w) { w.Double(std::nan("")); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "canon: marshal: json: unsupported value: NaN");
  EXPECT_FALSE(EventHash([](json::Writer& w) { w.BeginObject(); }).has_value());
}

}  // namespace
}  // namespace tovra::canon
