#include "internal/json/writer.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/document.h"
#include "internal/json/errors.h"
#include "internal/json/number.h"

namespace tovra::json {
namespace {

std::string Str(std::string_view s, bool html = true) {
  std::string out;
  AppendString(&out, s, html);
  return out;
}

TEST(Writer, StringEscaping) {
  struct Case {
    std::string in;
    std::string html_on;
    std::string html_off;
  };
  std::vector<Case> cases = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")", R"("line\u2028para\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xFFz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {std::string(40, 'x') + "<" + std::string(20, 'y') + "\n",
       "\"" + std::string(40, 'x') + "\\u003c" + std::string(20, 'y') + "\\n\"",
       "\"" + std::string(40, 'x') + "<" + std::string(20, 'y') + "\\n\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(c.in, true), c.html_on) << c.in;
    EXPECT_EQ(Str(c.in, false), c.html_off) << c.in;
  }
}

TEST(Writer, ShortestFloatForm) {
  struct Case {
    double v;
    std::string want;
  };
  std::vector<Case> cases = {
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {123456789, "123456789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1.5, "1.5"},
      {-1.5e-9, "-1.5e-9"},
      {1e100, "1e+100"},
      {9007199254740992.0, "9007199254740992"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001234, "0.000001234"},
      {295147905179352825856.0, "295147905179352830000"},  // 2^68: shortest digits, zero padded
      {18446744073709551616.0, "18446744073709552000"},
      {123456789012345678.0, "123456789012345680"},
      {-1234.5678, "-1234.5678"},
      {100, "100"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDouble(c.v), c.want) << c.want;
}

TEST(Writer, RefusesNaNAndInfinity) {
  struct Case {
    double v;
    std::string text;
  };
  std::vector<Case> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.BeginArray();
    w.Double(c.v);
    w.EndArray();
    auto r = w.Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(Is(r.error(), kErrUnsupportedValue));
  }
}

TEST(Writer, ObjectsArraysAndFields) {
  Writer w;
  w.BeginObject();
  w.StringField("name", "x<y");
  w.StringField("empty", "", Omit::kEmpty);
  w.IntField("n", -5);
  w.IntField("zero", 0, Omit::kEmpty);
  w.UintField("u", 18446744073709551615ull);
  w.DoubleField("d", 2.5);
  w.DoubleField("dz", -0.0, Omit::kEmpty);
  w.BoolField("f", false, Omit::kEmpty);
  w.BoolField("t", true, Omit::kEmpty);
  w.RawField("raw", " { \"k\" : [1, 2] } ");
  w.RawField("rawnone", "", Omit::kEmpty);
  w.Key("list");
  w.BeginArray();
  w.Null();
  w.Number("1e400");
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  std::map<std::string, int> m = {{"b", 2}, {"a", 1}, {"\xC3\xA9", 3}};
  w.Key("map");
  w.BeginObject();
  for (const auto& [k, v] : m) w.IntField(k, v);
  w.EndObject();
  w.EndObject();
  auto r = w.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r,
            R"({"name":"x\u003cy","n":-5,"u":18446744073709551615,"d":2.5,"t":true,"raw":{"k":[1,2]},)"
            R"("list":[null,1e400,{},[]],"map":{"a":1,"b":2,")" "\xC3\xA9" R"(":3}})");
}

TEST(Writer, IndentedFormWithPrefix) {
  WriterOptions o;
  o.indented = true;
  o.prefix = ">";
  o.indent = "  ";
  Writer w(std::move(o));
  w.BeginObject();
  w.IntField("a", 1);
  w.Key("b");
  w.BeginArray();
  w.Bool(true);
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("c");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  auto r = w.Finish();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "{\n>  \"a\": 1,\n>  \"b\": [\n>    true,\n>    {}\n>  ],\n>  \"c\": []\n>}");
}

TEST(Writer, RawKeepsStringsAndEscapesHtml) {
  std::string raw = " {\"<k>\" : \"\\u0041&\xE2\x80\xA8\" , \"n\": 1.50 } ";
  Writer on;
  on.Raw(raw);
  EXPECT_EQ(*on.Finish(), R"({"\u003ck\u003e":"\u0041\u0026\u2028","n":1.50})");
  WriterOptions off_opts;
  off_opts.escape_html = false;
  Writer off(off_opts);
  off.Raw(raw);
  EXPECT_EQ(*off.Finish(), "{\"<k>\":\"\\u0041&\xE2\x80\xA8\",\"n\":1.50}");

  Writer bad;
  bad.Raw("{\"a\":}");
  auto r = bad.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: invalid raw value: invalid character '}' looking for beginning of value");
  Writer empty;
  empty.Raw("");
  EXPECT_EQ(*empty.Finish(), "null");
}

TEST(Writer, Misuse) {
  {
    Writer w;
    w.BeginObject();
    auto r = w.Finish();
    EXPECT_FALSE(r.has_value());
  }
  {
    Writer w;
    w.BeginObject();
    w.String("no key");
    EXPECT_FALSE(w.ok());
  }
  {
    Writer w;
    w.Key("k");
    EXPECT_FALSE(w.ok());
  }
  {
    Writer w;
    w.Int(1);
    w.Int(2);
    EXPECT_FALSE(w.Finish().has_value());
  }
  {
    Writer w;
    w.BeginArray();
    w.EndObject();
    EXPECT_FALSE(w.ok());
  }
  {
    Writer w;
    w.Number("01");
    EXPECT_EQ(w.Finish().error().Text(), R"(json: invalid number literal "01")");
  }
}

TEST(Writer, ReencodesParsedValues) {
  std::string text =
      "{\"b\":1.0,\"a\":[1e400,-0,12345678901234567890],\"b\":\"\\u003c\\/x\\u00e9\",\"s\":\"a\xFF\"}";
  auto doc = Parse(text);
  ASSERT_TRUE(doc.has_value());
  auto html = Encode(doc->Root());
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(*html, "{\"b\":1.0,\"a\":[1e400,-0,12345678901234567890],\"b\":\"\\u003c/x\xC3\xA9\","
                   "\"s\":\"a\xEF\xBF\xBD\"}");
  WriterOptions off;
  off.escape_html = false;
  EXPECT_EQ(*Encode(doc->Root(), off),
            "{\"b\":1.0,\"a\":[1e400,-0,12345678901234567890],\"b\":\"</x\xC3\xA9\",\"s\":\"a\xEF\xBF\xBD\"}");
}

TEST(Writer, CompactAndIndent) {
  std::string text = " { \"a\" : [ 1 , \"<\\u0041>\" ] , \"b\" : { } } ";
  EXPECT_EQ(*Compact(text), R"({"a":[1,"<\u0041>"],"b":{}})");
  EXPECT_EQ(*Indent(text, "", "\t"), "{\n\t\"a\": [\n\t\t1,\n\t\t\"<\\u0041>\"\n\t],\n\t\"b\": {}\n}");
  EXPECT_FALSE(Compact("[1,]").has_value());
}

}  // namespace
}  // namespace tovra::json
